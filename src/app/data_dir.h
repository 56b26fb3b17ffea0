// Where the program keeps its data: the base data folder from the environment, the command line
// or the per-user data folder, and the arguments of the start-at-login entry.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::app {

inline constexpr std::string_view kAppIdentifier = "app.halvo.messenger";
inline constexpr std::string_view kDataDirOption = "--halvo-data-dir";
inline constexpr std::string_view kAutostartOption = "--halvo-autostart";

// What the resolution reads, gathered by the caller so that tests can supply their own.
struct DataDirInputs {
  std::vector<std::string> args;            // argv, program path first
  std::optional<std::string> env_data_dir;  // HALVO_DATA_DIR
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::filesystem::path> cwd;  // empty when it cannot be determined
};

[[nodiscard]] DataDirInputs data_dir_inputs_from_process(int argc, char** argv);

// First match wins: HALVO_DATA_DIR (valid UTF-8, even empty); "--halvo-data-dir <value>" or
// "--halvo-data-dir=<value>" (surrounding double quotes removed); an existing ".halvo-data" in
// the working folder; the per-user folder $XDG_DATA_HOME/app.halvo.messenger (else
// ~/.local/share/app.halvo.messenger); ".halvo-data" in the working folder; "./.halvo-data".
[[nodiscard]] std::filesystem::path resolve_data_dir(const DataDirInputs& inputs);

// True when the first "--halvo-data-dir" names no folder: it is the last argument, or its
// "=<value>" form is empty. The program refuses to start then, rather than quietly using the
// default folder and another profile set.
[[nodiscard]] bool data_dir_option_lacks_value(std::span<const std::string> args);

// True when an argument equals "--halvo-autostart" exactly.
[[nodiscard]] bool is_autostart_launch(std::span<const std::string> args);

// "--halvo-autostart" and "--halvo-data-dir=\"<path>\"".
[[nodiscard]] std::vector<std::string> autostart_launch_args(std::string_view base_data_dir);

}  // namespace halvo::app
