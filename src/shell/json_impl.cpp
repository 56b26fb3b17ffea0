// Boost.JSON is used header-only; this file holds its one compiled copy for the program.
#include <boost/json/src.hpp>
