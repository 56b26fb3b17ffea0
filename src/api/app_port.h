// What the command bodies may touch of the running program: the application state (data
// folder, active profile, unlocked session), a read-only view of the running node, and the
// shell-level actions (quit). The application core implements it over its AppState; tests
// implement it over a temporary folder. Every member is thread-safe and takes its own locks
// only for the length of the call; none of them calls back into the api.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "api/update_check.h"
#include "core/app_error.h"
#include "p2p/base/notification_quiet.h"
#include "p2p/base/pairing_slot.h"
#include "p2p/chat_restore/chat_restore_records.h"
#include "p2p/devices/device_sync_exchange.h"
#include "p2p/devices/device_sync_records.h"
#include "records/bootstrap_catalog.h"
#include "records/bootstrap_catalog_wire.h"
#include "records/device_descriptor.h"
#include "records/device_pairing.h"
#include "records/profile_exchange.h"
#include "records/read_receipt.h"
#include "shell/file_dialog.h"
#include "storage/identity.h"
#include "storage/key_gate.h"

namespace halvo::api {

class CallPort;  // api/call_port.h

// How the node reaches one connected peer: a route kind ("none", "relay", "quic_relay",
// "wss_relay", "direct_wss", "direct_tcp", "direct_quic", "direct_lan_tcp", "direct_lan_quic",
// "unknown") and a scope ("lan", "internet", "unknown").
struct NodeRoute {
  std::string peer_id;
  std::string kind = "unknown";
  std::string scope = "unknown";
};

// One relay reservation of the node: the relay's peer id and its state ("active", "pending",
// "failed" or "expired").
struct NodeRelayReservation {
  std::string relay_peer_id;
  std::string state;        // "pending", "active", "failed" or "expired"
  std::string reserved_at;  // RFC 3339, as the node recorded it
  std::string renew_at;
  std::optional<std::string> last_error;
};

// What the node knows of one peer's presence: its rank 0 (offline) to 5 (online on the LAN), as
// in api::PresenceKind, and the last time it was seen (RFC 3339).
struct NodePeerPresence {
  std::string peer_id;
  int kind = 0;
  std::optional<std::string> last_seen_at;
};

// A copy of what the node shows the commands, taken under its locks.
struct NodeView {
  // The node's thread is running: false when there is no node, when it has ended, and when it
  // refused to start (an unreadable identity key).
  bool running = false;
  std::optional<std::string> peer_id;  // text form; none when the node has no identity
  std::vector<std::string> listen_addresses;
  std::uint64_t connected_peers = 0;
  std::string reachability = "unknown";  // "public", "private" or "unknown"
  std::uint64_t active_relay_reservations = 0;
  std::vector<std::string> connected_peer_ids;
  std::vector<NodeRoute> routes;  // one per connected peer
  std::vector<std::string> webrtc_session_peers;
  std::vector<NodeRelayReservation> relay_reservations;
  std::vector<NodePeerPresence> peer_presence;
};

// What a probe of one helper-node address learned from the node's identify answer.
struct NodeProbe {
  std::string peer_id;
  std::string agent_version;
  bool is_halvo_bootstrap = false;
  bool supports_relay = false;
  std::string address;  // the dialled address
};

// What one pull of an own device's journal brought: each received event counted by what the
// merge made of it.
struct DevicePullCounts {
  std::uint32_t applied = 0;
  std::uint32_t duplicate = 0;
  std::uint32_t deferred = 0;
};

// The process-wide outbound proxy status (ProxyStatusView).
struct ProxyStatus {
  bool enabled = false;
  std::optional<std::string> active_id;
  std::optional<std::string> active_label;
  std::string health = "off";
  std::optional<std::string> last_error_code;
  std::uint64_t outage_id = 0;
  bool operator==(const ProxyStatus&) const = default;
};

// The desktop badge: the taskbar count (none clears it), the tray's tooltip, the tray state's
// icon index (none leaves the icon as it is) and whether the unread marker is drawn on it, amber
// for a ringing call (alert) and lime otherwise.
struct DesktopBadge {
  std::optional<std::int64_t> taskbar_count;
  std::string tooltip;
  std::optional<std::size_t> tray_state;
  bool marked = false;
  bool alert = false;
};

class AppPort {
 public:
  virtual ~AppPort() = default;

  [[nodiscard]] virtual std::filesystem::path base_data_dir() const = 0;
  [[nodiscard]] virtual std::filesystem::path active_profile_location() const = 0;
  // The same two folders as text (the paths' native()), for callers that only compare them or
  // append a file name: a path object's copy also copies its list of components, which costs
  // more than the rest of a kept answer's look-up. The defaults ask the paths.
  [[nodiscard]] virtual std::string base_data_folder() const;
  [[nodiscard]] virtual std::string active_profile_folder() const;
  // A copy of the unlocked session; none while locked (or on a poisoned lock).
  [[nodiscard]] virtual std::optional<storage::UnlockedSession> session() const = 0;
  // The unlocked session's display name; none while locked. What session() tells, for callers
  // that need no keys (the status); the default asks session().
  [[nodiscard]] virtual std::optional<std::string> session_display_name() const;
  // Whether a session is unlocked: what session_display_name().has_value() tells, without a
  // copy of the name (the key of every kept answer holds it). The default asks
  // session_display_name().
  [[nodiscard]] virtual bool unlocked() const;
  virtual void set_session(storage::UnlockedSession session) = 0;
  // The gate of the storage key shared with the node (storage/key_gate.h); null: none.
  [[nodiscard]] virtual std::shared_ptr<storage::KeyGate> key_gate() const { return nullptr; }
  // The notification quiet-until time shared with the node; null: the command context keeps
  // one of its own.
  [[nodiscard]] virtual std::shared_ptr<p2p::NotificationQuiet> notification_quiet() const {
    return nullptr;
  }
  // Ends the current call, removes the outbox worker and clears session, call and pairing.
  virtual void lock() = 0;
  // Makes `location` the active profile folder (restarting its node); refused while unlocked.
  [[nodiscard]] virtual core::Result<void> switch_active_profile(
      const std::filesystem::path& location) = 0;
  [[nodiscard]] virtual NodeView node() const = 0;
  // The process-wide proxy in force and its health (core/active_proxy.h).
  [[nodiscard]] virtual ProxyStatus proxy_status() const;
  // Stops the active profile's node and starts it anew (on the proxy stack when a proxy is in
  // force); AlreadyInCall during a call. The default has no node and does nothing.
  [[nodiscard]] virtual core::Result<void> restart_p2p_runtime() { return {}; }

  // ---- the running node of the active profile ----
  // The defaults behave as a node that has stopped: posts are dropped, waits fail with
  // PeerNotReachable. None of them blocks longer than its own reply limit.

  // Asks the outbox worker to retry the chat's peers now; fails only on the store.
  [[nodiscard]] virtual core::Result<void> wake_outbox_for_chat(std::string_view chat_id);
  // The same for the chat's members as the caller read them (peer id texts of the members that
  // are not blocked), without a read of its own; by default, wake_outbox_for_chat.
  [[nodiscard]] virtual core::Result<void> wake_outbox_for_chat_peers(
      std::string_view chat_id, const std::vector<std::string>& peer_ids);
  // One wake per peer with pending rows; failures are the node's to log.
  virtual void wake_pending_outbox() {}
  // Makes the short outbox back-offs due at once (throttled by the node).
  virtual void reset_outbox_backoff() {}
  // Posts a signed read receipt to the peer; nobody waits for it.
  virtual void send_read_receipt(address::PeerId peer, std::vector<address::Multiaddr> addresses,
                                 records::ReadReceiptRequest receipt);
  // Posts a profile-card or avatar push or query to a verified contact's peer (also dialling
  // `addresses`); nobody waits: the node checks and stores the contact's answer itself.
  virtual void send_profile_card_request(address::PeerId peer,
                                         std::vector<address::Multiaddr> addresses,
                                         records::ProfileCardRequest request);
  virtual void send_profile_avatar_request(address::PeerId peer,
                                           std::vector<address::Multiaddr> addresses,
                                           records::ProfileAvatarRequest request);
  // Dials a multiaddr text and waits for the outcome (at most 6 s).
  [[nodiscard]] virtual core::Result<void> dial_address(std::string address);
  // Asks for a presence probe of the peer without waiting.
  [[nodiscard]] virtual core::Result<void> refresh_peer_presence(std::string_view peer_id);
  // Asks the node to dial the contact the user just added, without waiting: the node checks the
  // contact's trust and its own connections itself.
  virtual void dial_added_contact(address::PeerId /*peer*/) {}
  // One relay-reservation pass now; the number of reservation attempts it started (waits at
  // most 10 s).
  [[nodiscard]] virtual core::Result<std::uint64_t> refresh_relay_reservations();
  // The window went to the background (true) or came back (false).
  virtual void set_app_background(bool /*backgrounded*/) {}
  virtual void reconnect_bootstrap_nodes() {}
  // Asks the node to recover its realtime-bridge registration (it does so only while a profile
  // is unlocked) without waiting.
  virtual void recover_realtime_bridge() {}
  // Asks the node to withdraw its realtime-bridge registrations and forget them, without
  // waiting (the profile is about to lock).
  virtual void withdraw_bridge_registrations() {}
  // Dials one address of a node the user typed and waits at most 10 s for its identify answer.
  [[nodiscard]] virtual core::Result<NodeProbe> probe_bootstrap_address(std::string address);
  // The node's own signed helper-node catalogue of at most `max_records` records (waits at most
  // 10 s).
  [[nodiscard]] virtual core::Result<records::SignedCatalog> export_bootstrap_catalog(
      std::uint32_t max_records);
  // Sends the catalogue request to the peer, dialling it (also on `addresses`) when not
  // connected, and waits at most 35 s for its signed catalogue.
  [[nodiscard]] virtual core::Result<records::SignedCatalog> request_bootstrap_catalog(
      address::PeerId peer, std::vector<address::Multiaddr> addresses,
      records::BootstrapCatalogRequest request);
  // Sends one request to an own device over "/halvo/device-sync/1.0.0" (dialling it on its LAN
  // addresses) and waits at most 35 s for the answer; PeerNotReachable when none comes (the
  // default: no node), an answer that does not read as one is Internal.
  [[nodiscard]] virtual core::Result<p2p::DeviceSyncResponse> request_device_sync(
      address::PeerId device, p2p::DeviceSyncRequest request);
  // One device-sync exchange with an own device through request_device_sync, presenting
  // `descriptor`, merged into the active profile's store (p2p/devices/device_sync_exchange.h):
  // pulls, then pushes this device's journal; with a conversation key it only pulls that chat.
  // ProfileLocked without a session.
  [[nodiscard]] virtual core::Result<p2p::DeviceSyncCounters> sync_with_device(
      address::PeerId device, records::DeviceDescriptor descriptor,
      std::optional<std::string> conversation_key);
  // Pulls the journal events of one conversation (the contact's public key) from an own device
  // (sync_with_device with that key) and counts what the merge made of them. Pulls only.
  [[nodiscard]] virtual core::Result<DevicePullCounts> pull_conversation_from_device(
      address::PeerId device, records::DeviceDescriptor descriptor, std::string conversation_key);
  // Sends one chat-history restore request to the contact's peer (also dialling `addresses`) over
  // "/halvo/chat-restore/1.0.0" and waits at most 35 s for the answer; PeerNotReachable when none
  // comes (the default: no node), an answer that does not read as one is Internal.
  [[nodiscard]] virtual core::Result<p2p::ChatRestoreResponse> request_chat_restore(
      address::PeerId peer, std::vector<address::Multiaddr> addresses,
      p2p::ChatRestoreRequest request);
  // Hands the user's answer to a pending chat-history restore request to the node; an error
  // when the node has no pending request of that id (the default: no node).
  [[nodiscard]] virtual core::Result<void> chat_restore_consent(std::string request_id, bool allow);
  // ---- device pairing ----
  // Puts the pairing begun here into the profile runtime's pairing slot, replacing any earlier
  // one, for the node's pairing service to redeem; withdrawing empties the slot. The defaults
  // keep no slot.
  virtual void begin_device_pairing(p2p::PendingPairing /*pairing*/) {}
  virtual void cancel_device_pairing() {}
  // Sends the pairing request to the device that shows the code (also dialling `addresses`)
  // over "/halvo/device-pair/1.0.0" and waits at most 35 s for its answer; PeerNotReachable when
  // none comes (the default: no node), an answer that does not read as one is Internal.
  [[nodiscard]] virtual core::Result<records::DevicePairResponse> pair_device(
      address::PeerId peer, std::vector<address::Multiaddr> addresses,
      records::DevicePairRequest request);
  // The current call and the node's call signals; null where no profile runtime exists.
  [[nodiscard]] virtual CallPort* calls() { return nullptr; }

  // The delivery path ("lan", "tcp", ... "transit") the node uses to reach the peer right now;
  // none when it knows none.
  [[nodiscard]] virtual std::optional<std::string> live_delivery_path(
      std::string_view /*peer_id*/) const {
    return std::nullopt;
  }

  // Whether the shell's file dialog of this kind answered this path during this run: a command
  // writes a user's file only to a path the save dialog gave and reads one only from a path the
  // open dialog gave. The default knows no dialog and refuses every path.
  [[nodiscard]] virtual bool is_dialog_chosen_path(shell::FileDialog /*dialog*/,
                                                   const std::filesystem::path& /*path*/) const {
    return false;
  }

  // Opens a file the program wrote with the desktop's default application for its type; a file
  // of a type that could run code (a program, a script, a launcher) is shown in its folder
  // instead. The default has no desktop and fails.
  [[nodiscard]] virtual core::Result<void> open_with_default_app(
      const std::filesystem::path& /*path*/) {
    return core::fail(core::AppError::internal("no desktop to open files with"));
  }

  // Raises a UI event to every window; dropped when no window can take it.
  virtual void emit(std::string_view /*event*/, std::string /*payload_json*/) {}

  // The stored close_to_tray text of the active profile (absent: none). The default reads the
  // active profile's database.
  [[nodiscard]] virtual core::Result<std::optional<std::string>> close_to_tray_setting() const;

  // What the tray and the taskbar show, as set_desktop_badge_state worked it out. The default
  // has no tray and drops it.
  virtual void set_desktop_badge(const DesktopBadge& badge) { (void)badge; }
  // Re-executes the program with the same arguments on the same data folder; returns only when
  // that cannot be done. The default cannot.
  [[nodiscard]] virtual core::Result<void> restart() {
    return core::fail(core::AppError::internal("no restart facility"));
  }

  // Where the update check fetches its manifest and what it checks it against: the program's
  // built-in release source unless a test gives its own.
  [[nodiscard]] virtual UpdateSource update_source() const { return builtin_update_source(); }

  // The start-at-login facility: whether the login entry is on, and switching it. The
  // default has no facility and fails with the reason.
  [[nodiscard]] virtual core::Result<bool> autostart_enabled() const;
  [[nodiscard]] virtual core::Result<void> set_autostart_enabled(bool enabled);

  // Shell-level: whether this run is a start-at-login launch, the loopback media server
  // (port, token) when one runs, and the quit request (sets the quit flag, asks the shell to
  // exit with 0; returns at once).
  [[nodiscard]] virtual bool autostart_launch() const = 0;
  [[nodiscard]] virtual std::optional<std::pair<std::uint16_t, std::string>> media_server()
      const = 0;
  virtual void quit() = 0;
};

}  // namespace halvo::api
