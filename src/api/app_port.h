// What the command bodies may touch of the running program: the application state (data
// folder, active profile, unlocked session), a read-only view of the running node, and the
// shell-level actions (quit). The application core implements it over its AppState; tests
// implement it over a temporary folder. Every member is thread-safe and takes its own locks
// only for the length of the call; none of them calls back into the api.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "storage/identity.h"

namespace halvo::api {

// A copy of what the node shows the commands, taken under its locks.
struct NodeView {
  std::optional<std::string> peer_id;  // text form; none when the node has no identity
  std::vector<std::string> listen_addresses;
  std::uint64_t connected_peers = 0;
  std::string reachability = "unknown";  // "public", "private" or "unknown"
  std::uint64_t active_relay_reservations = 0;
};

// The process-wide outbound proxy status (ProxyStatusView).
struct ProxyStatus {
  bool enabled = false;
  std::optional<std::string> active_id;
  std::optional<std::string> active_label;
  std::string health = "off";
  std::optional<std::string> last_error_code;
  std::uint64_t outage_id = 0;
};

class AppPort {
 public:
  virtual ~AppPort() = default;

  [[nodiscard]] virtual std::filesystem::path base_data_dir() const = 0;
  [[nodiscard]] virtual std::filesystem::path active_profile_location() const = 0;
  // A copy of the unlocked session; none while locked (or on a poisoned lock).
  [[nodiscard]] virtual std::optional<storage::UnlockedSession> session() const = 0;
  virtual void set_session(storage::UnlockedSession session) = 0;
  // Ends the current call, removes the outbox worker and clears session, call and pairing.
  virtual void lock() = 0;
  // Makes `location` the active profile folder (restarting its node); refused while unlocked.
  [[nodiscard]] virtual core::Result<void> switch_active_profile(
      const std::filesystem::path& location) = 0;
  [[nodiscard]] virtual NodeView node() const = 0;
  [[nodiscard]] virtual ProxyStatus proxy_status() const { return {}; }

  // The stored close_to_tray text of the active profile (absent: none). The default reads the
  // active profile's database.
  [[nodiscard]] virtual core::Result<std::optional<std::string>> close_to_tray_setting() const;

  // Shell-level: whether this run is a start-at-login launch, the loopback media server
  // (port, token) when one runs, and the quit request (sets the quit flag, asks the shell to
  // exit with 0; returns at once).
  [[nodiscard]] virtual bool autostart_launch() const = 0;
  [[nodiscard]] virtual std::optional<std::pair<std::uint16_t, std::string>> media_server()
      const = 0;
  virtual void quit() = 0;
};

}  // namespace halvo::api
