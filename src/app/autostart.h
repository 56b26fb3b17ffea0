// Start at login through an XDG autostart entry ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart) that runs this program with the given arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace halvo::app {

// One argument of an Exec line, quoted as desktop entry files require: reserved
// characters force double quotes, inside which '"', '`', '$' and '\' get a backslash; '%' is
// doubled; then the string-value escape doubles every backslash.
[[nodiscard]] std::string desktop_exec_arg(std::string_view arg);

// The whole entry text.
[[nodiscard]] std::string autostart_entry_text(const std::string& program,
                                               const std::vector<std::string>& args);

class AutostartEntry {
 public:
  // `config_home` empty: $XDG_CONFIG_HOME, else $HOME/.config.
  AutostartEntry(std::string program, std::vector<std::string> args,
                 std::filesystem::path config_home = {});

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] core::Result<bool> is_enabled() const;
  // Writes the entry with the current program and arguments (through a temporary file).
  [[nodiscard]] core::Result<void> enable() const;
  // At the start: rewrites the entry only when it exists and launches these arguments (this
  // data folder), so that a program moved to another path takes effect. An entry that another
  // data folder's program wrote stays as it is: it changes only when the user switches the
  // setting. Returns whether the entry was rewritten.
  [[nodiscard]] core::Result<bool> refresh() const;
  [[nodiscard]] core::Result<void> disable() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::filesystem::path path_;
};

// The path of the running executable.
[[nodiscard]] std::string current_executable();

}  // namespace halvo::app
