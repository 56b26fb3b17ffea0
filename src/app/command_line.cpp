#include "app/command_line.h"

#include <string_view>

#include "app/data_dir.h"

namespace halvo::app {

CommandLineCheck check_command_line(std::span<const std::string> args) {
  bool version = false;
  std::string unknown;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      return {CommandLineAction::Help, {}};
    }
    if (arg == "--version") {
      version = true;
    } else if (arg == kDataDirOption) {
      ++i;  // its folder, whatever it looks like; a missing one is refused by its own check
    } else if (arg.starts_with(std::string(kDataDirOption) + "=") || arg == "--halvo-serve" ||
               arg == kAutostartOption) {
      continue;
    } else if (unknown.empty()) {
      unknown = arg;
    }
  }
  if (version) {
    return {CommandLineAction::Version, {}};
  }
  if (!unknown.empty()) {
    // At most 64 bytes of it, since it is echoed to a terminal.
    const std::string shown = unknown.size() > 64 ? unknown.substr(0, 64) + "..." : unknown;
    const bool option = shown.starts_with("-");
    return {CommandLineAction::Refuse,
            std::string(option ? "unknown option '" : "unexpected argument '") + shown + "'"};
  }
  return {CommandLineAction::Run, {}};
}

}  // namespace halvo::app
