/*
 * Gathers the process's arguments, environment and working folder into one struct, then picks the
 * data folder from that struct. Resolution still looks at the disk for one candidate, a local data
 * folder that already exists. The arguments built for the login entry are in the form the option
 * parser here reads back.
 */
#include "app/data_dir.h"

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "core/text.h"

namespace halvo::app {

namespace {

// Keeps unset apart from empty, a difference resolve_data_dir() relies on, and copies the text
// because a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '"') {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The first usable option decides. Its two-argument form returns the folder untouched, while the
// "=" form loses its outer quotes; "--halvo-data-dir=" yields an empty string, not nullopt. An "="
// argument that is not valid UTF-8 is passed over and the scan goes on.
std::optional<std::string> data_dir_argument(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == kDataDirOption) {
      if (i + 1 >= args.size()) {
        return std::nullopt;
      }
      return args[i + 1];
    }
    if (arg.size() > kDataDirOption.size() && core::is_valid_utf8(arg) &&
        arg.starts_with(std::string(kDataDirOption) + "=")) {
      return strip_quotes(std::string_view(arg).substr(kDataDirOption.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> per_user_data_dir(const DataDirInputs& inputs) {
  // A relative or empty XDG_DATA_HOME is ignored and HOME is tried instead.
  if (inputs.xdg_data_home && !inputs.xdg_data_home->empty() &&
      std::filesystem::path(*inputs.xdg_data_home).is_absolute()) {
    return std::filesystem::path(*inputs.xdg_data_home) / kAppIdentifier;
  }
  if (inputs.home && !inputs.home->empty()) {
    return std::filesystem::path(*inputs.home) / ".local" / "share" / kAppIdentifier;
  }
  return std::nullopt;
}

}  // namespace

DataDirInputs data_dir_inputs_from_process(int argc, char** argv) {
  DataDirInputs inputs;
  for (int i = 0; i < argc; ++i) {
    inputs.args.emplace_back(argv[i]);
  }
  inputs.env_data_dir = env("HALVO_DATA_DIR");
  inputs.xdg_data_home = env("XDG_DATA_HOME");
  inputs.home = env("HOME");
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) {
    inputs.cwd = cwd;
  }
  return inputs;
}

std::filesystem::path resolve_data_dir(const DataDirInputs& inputs) {
  if (inputs.env_data_dir && core::is_valid_utf8(*inputs.env_data_dir)) {
    return *inputs.env_data_dir;
  }
  if (auto arg = data_dir_argument(inputs.args)) {
    return *arg;
  }
  // The local folder wins here only if it already exists; further down the same path returns as a
  // fallback when no per-user folder can be formed.
  if (inputs.cwd) {
    std::filesystem::path local = *inputs.cwd / ".halvo-data";
    std::error_code ec;
    if (std::filesystem::is_directory(local, ec)) {
      return local;
    }
  }
  if (auto per_user = per_user_data_dir(inputs)) {
    return *per_user;
  }
  if (inputs.cwd) {
    return *inputs.cwd / ".halvo-data";
  }
  return std::filesystem::path(".") / ".halvo-data";
}

// The scan must follow the same matching rules as data_dir_argument(), so that both judge the same
// occurrence of the option.
bool data_dir_option_lacks_value(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == kDataDirOption) {
      return i + 1 >= args.size() || args[i + 1].empty();
    }
    if (arg.size() >= kDataDirOption.size() + 1 && core::is_valid_utf8(arg) &&
        arg.starts_with(std::string(kDataDirOption) + "=")) {
      return strip_quotes(std::string_view(arg).substr(kDataDirOption.size() + 1)).empty();
    }
  }
  return false;
}

bool is_autostart_launch(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg == kAutostartOption) {
      return true;
    }
  }
  return false;
}

// The quotes are part of the argument itself: /srv/a b gives --halvo-data-dir="/srv/a b", and
// strip_quotes() removes them when the launched program parses it.
std::vector<std::string> autostart_launch_args(std::string_view base_data_dir) {
  std::string data_dir_arg(kDataDirOption);
  data_dir_arg += "=\"";
  data_dir_arg += base_data_dir;
  data_dir_arg += '"';
  return {std::string(kAutostartOption), std::move(data_dir_arg)};
}

}  // namespace halvo::app
