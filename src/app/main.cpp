// Entry point of the Halvo program.
#include "app/library_run.h"

int main(int argc, char** argv) {
  return halvo::app::library_run(argc, argv);
}
