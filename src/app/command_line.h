// The program's own options: which of them the command line holds, and what it holds that the
// program does not know. An unknown option or argument refuses the start, so that a mistyped
// flag never starts a node with settings the user did not mean.
#pragma once

#include <span>
#include <string>

namespace halvo::app {

enum class CommandLineAction {
  Run,      // start the program
  Help,     // print the usage to standard output and exit 0
  Version,  // print the version and exit 0
  Refuse,   // print `complaint` and the usage to standard error and exit 2
};

struct CommandLineCheck {
  CommandLineAction action = CommandLineAction::Run;
  std::string complaint;  // with Refuse: what was not understood
};

// `args` is argv, the program path first. "--help" or "-h" anywhere wins, then "--version";
// otherwise every argument must be one of the program's options ("--halvo-data-dir" takes the
// next argument as its folder, or its "=<folder>" form).
[[nodiscard]] CommandLineCheck check_command_line(std::span<const std::string> args);

}  // namespace halvo::app
