/*
 * Writes, checks and removes the desktop entry that starts the program at login. The constructor
 * settles the entry's path, and the other operations act on that file, so the on or off state
 * lives on disk and not in the object. Writing and refreshing quote arguments through the same
 * function, which lets a refresh recognise its entry by comparing text.
 */
#include "app/autostart.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "app/data_dir.h"
#include "core/try.h"

namespace halvo::app {

// Quoting comes before string escaping because a reader undoes them in the opposite order. For a$b
// the first pass gives "a\$b" and the second "a\\$b"; one backslash in the argument ends up as
// four.
std::string desktop_exec_arg(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs quotes too, or it would vanish between the spaces. '%' is not in the
  // set, so 50% becomes 50%% unquoted.
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) {
    out.push_back('"');
  }
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      out.push_back('\\');
    }
    if (c == '%') {
      out.push_back('%');
    }
    out.push_back(c);
  }
  if (quote) {
    out.push_back('"');
  }
  // The Exec value is also a string value, whose own escape turns "\" into "\\".
  std::string escaped;
  for (char c : out) {
    if (c == '\\') {
      escaped.push_back('\\');
    }
    escaped.push_back(c);
  }
  return escaped;
}

std::string autostart_entry_text(const std::string& program, const std::vector<std::string>& args) {
  std::string exec = desktop_exec_arg(program);
  for (const std::string& arg : args) {
    exec += ' ';
    exec += desktop_exec_arg(arg);
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Halvo\nComment=Halvo Messenger\nExec={}\n"
      "Terminal=false\nX-GNOME-Autostart-enabled=true\n",
      exec);
}

namespace {

std::filesystem::path default_config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) {
    return xdg;
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".config";
}

}  // namespace

AutostartEntry::AutostartEntry(std::string program, std::vector<std::string> args,
                               std::filesystem::path config_home)
    : program_(std::move(program)), args_(std::move(args)) {
  if (config_home.empty()) {
    config_home = default_config_home();
  }
  // The file name is fixed, so programs with different data folders share one entry per config
  // home, and refresh() has to compare arguments before rewriting it.
  path_ = config_home / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

core::Result<bool> AutostartEntry::is_enabled() const {
  std::error_code ec;
  bool exists = std::filesystem::exists(path_, ec);
  if (ec) {
    return core::fail(core::AppError::internal(ec.message()));
  }
  return exists;
}

core::Result<void> AutostartEntry::enable() const {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) {
    return core::fail(core::AppError::internal(ec.message()));
  }
  // The temporary file sits beside the target, so the rename stays within one folder and replaces
  // the old entry in one step.
  std::filesystem::path temp = path_;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << autostart_entry_text(program_, args_);
    if (!out) {
      return core::fail(core::AppError::internal("cannot write " + temp.string()));
    }
  }
  std::filesystem::rename(temp, path_, ec);
  if (ec) {
    return core::fail(core::AppError::internal(ec.message()));
  }
  return {};
}

core::Result<bool> AutostartEntry::refresh() const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path_, ec)) {
    // A missing entry can set ec as well; it only means there is nothing to refresh, so the result
    // is false and not a failure.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return core::fail(core::AppError::internal(ec.message()));
    }
    return false;
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    return core::fail(core::AppError::internal("cannot read " + path_.string()));
  }
  // The program path is left out of the comparison, so an entry naming the old location still
  // matches. The leading space ties the match to an argument boundary.
  std::string launched;
  for (const std::string& arg : args_) {
    launched += ' ';
    launched += desktop_exec_arg(arg);
  }
  std::string line;
  bool ours = false;
  while (std::getline(in, line)) {
    if (line.starts_with("Exec=")) {
      ours = line.ends_with(launched);
      break;
    }
  }
  if (!ours) {
    return false;
  }
  HALVO_TRY(enable());
  return true;
}

core::Result<void> AutostartEntry::disable() const {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  std::filesystem::remove(path_, ec);
  if (ec) {
    return core::fail(core::AppError::internal(ec.message()));
  }
  return {};
}

std::string current_executable() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("halvo") : self.string();
}

}  // namespace halvo::app
