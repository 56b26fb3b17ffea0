// The arguments of a page's call as the back ends hand them to the commands: the call's parsed
// "args" member passed on as a value, instead of being written back to text for the commands to
// parse a second time.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "shell/shell.h"

namespace halvo::shell {

// The body of a call of `command` whose "args" member is `args`. A shell command ("shell:...")
// reads its arguments as text: boost::json::serialize(args). An application command gets a
// value equal to what codec::parse_json_value reads from that text; where the text would not
// read back (a number beyond a double's range, which Boost.JSON parses as an infinity and
// writes as "Infinity"), the body is the text itself, so such a call reads as it did.
[[nodiscard]] InvokeBody call_args_body(std::string_view command, const boost::json::value& args);

}  // namespace halvo::shell
