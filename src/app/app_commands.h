// The application commands that the shell layer answers itself, before the command registry
// of the backend exists: the fixed version record, the start-up window question and quit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_dispatch.h"
#include "core/app_error.h"

namespace halvo::app {

// The answer of get_version_info: seven members in a fixed order.
[[nodiscard]] std::string version_info_json();

// Trims and compares ignoring ASCII case: "1", "true", "yes", "on" are true; "0", "false", "no",
// "off" are false; anything else gives `fallback`.
[[nodiscard]] bool parse_bool_setting(std::string_view text, bool fallback) noexcept;

// Reads the stored close_to_tray text of the active profile: absent, its text, or a failure.
using CloseToTrayReader = std::function<core::Result<std::optional<std::string>>()>;

// True unless this is a start-at-login launch; then false when close_to_tray is absent, else the
// negation of its boolean reading (unreadable text counts as on). A read failure is returned.
[[nodiscard]] core::Result<bool> should_show_main_window_on_startup(
    bool autostart_launch, const CloseToTrayReader& read_close_to_tray);

// An AppError as the UI's {code, message} JSON object.
[[nodiscard]] std::string app_error_json(const core::AppError& error);

struct AppCommandContext {
  bool autostart_launch = false;
  CloseToTrayReader read_close_to_tray;
  std::function<void()> quit;  // sets the quit flag and asks the shell to exit with 0
  // The loopback media server's port and token; none when it is not running.
  std::function<std::optional<std::pair<std::uint16_t, std::string>>()> media_server;
};

// {"port":N,"token":"..."}, or null without a server.
[[nodiscard]] std::string media_server_info_json(
    const std::optional<std::pair<std::uint16_t, std::string>>& server);

[[nodiscard]] std::vector<CommandSpec> app_commands(AppCommandContext context);

}  // namespace halvo::app
