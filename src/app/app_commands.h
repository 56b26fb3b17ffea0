// The application's side of the command registry: the AppPort through which the command
// bodies of src/api reach the AppState, the node and the shell-level actions of this run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/app_port.h"
#include "app/app_state.h"
#include "core/app_error.h"

namespace halvo::app {

// Reads the stored close_to_tray text of the active profile: absent, its text, or a failure.
using CloseToTrayReader = std::function<core::Result<std::optional<std::string>>()>;

struct AppCommandContext {
  // The application state; null in harnesses that serve only the profile-free commands.
  std::shared_ptr<AppState> state;
  bool autostart_launch = false;
  CloseToTrayReader read_close_to_tray;
  std::function<void()> quit;  // sets the quit flag and asks the shell to exit with 0
  // Asks for a restart: the shell exits, the program tears down and executes itself again.
  std::function<core::Result<void>()> restart;
  // Hands the badge to the tray (on the UI thread); empty drops it.
  std::function<void(api::DesktopBadge)> set_desktop_badge;
  // Raises a UI event to the page (the node's UI event relay); empty drops events.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // The loopback media server's port and token; none when it is not running.
  std::function<std::optional<std::pair<std::uint16_t, std::string>>()> media_server;
  // Whether the shell's file dialog of this kind gave this path during this run; empty refuses
  // every path.
  std::function<bool(shell::FileDialog, const std::filesystem::path&)> dialog_chosen_path;
};

// The session as the application state keeps it and as the command bodies take it.
[[nodiscard]] storage::UnlockedSession to_storage_session(const UnlockedSession& session);
[[nodiscard]] UnlockedSession to_app_session(storage::UnlockedSession session,
                                             std::string profile_id);

// What the commands see of a node: its peer id and copies of its published tables.
[[nodiscard]] api::NodeView node_view_of(const p2p::P2pRuntime& runtime);

// The port over `context`. Its profile members need `context.state`; without one the profile
// is locked, the folders are empty and switching fails.
[[nodiscard]] std::shared_ptr<api::AppPort> app_commands(AppCommandContext context);

}  // namespace halvo::app
