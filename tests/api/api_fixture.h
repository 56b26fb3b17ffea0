// A command context over a temporary data folder with real SQLite profile stores, a fake of
// the application state (session, active folder, lock count) and a blocking pool; calls go
// through the real registry and their answers are awaited.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/app_port.h"
#include "api/context.h"
#include "api/registry/command_table.h"

namespace halvo::api::test {

// The create_profile arguments of the profile most command tests start from.
inline constexpr const char* kCreateAlice =
    R"({"displayName":"Alice","masterPassword":"correct horse","uiLocale":"en"})";

class FakePort : public AppPort {
 public:
  explicit FakePort(std::filesystem::path base);

  [[nodiscard]] std::filesystem::path base_data_dir() const override { return base_; }
  [[nodiscard]] std::filesystem::path active_profile_location() const override;
  [[nodiscard]] std::optional<storage::UnlockedSession> session() const override;
  void set_session(storage::UnlockedSession session) override;
  // A real gate, so that every command test runs the bodies' holds and the password change.
  [[nodiscard]] std::shared_ptr<storage::KeyGate> key_gate() const override { return gate; }
  void lock() override;
  [[nodiscard]] core::Result<void> switch_active_profile(
      const std::filesystem::path& location) override;
  [[nodiscard]] NodeView node() const override { return node_; }
  // The node's live path to a peer, from `delivery_paths` (none for a peer not in it).
  [[nodiscard]] std::optional<std::string> live_delivery_path(
      std::string_view peer_id) const override {
    auto found = delivery_paths.find(std::string(peer_id));
    return found == delivery_paths.end() ? std::nullopt : std::optional(found->second);
  }
  [[nodiscard]] bool autostart_launch() const override { return autostart; }
  // Badges are recorded; a restart counts and fails with restart_failure when that is set.
  void set_desktop_badge(const DesktopBadge& badge) override { badges.push_back(badge); }
  [[nodiscard]] core::Result<void> restart() override {
    ++restarts;
    if (restart_failure) {
      return core::fail(*restart_failure);
    }
    return {};
  }
  // A node restart counts and fails with node_restart_failure when that is set.
  [[nodiscard]] core::Result<void> restart_p2p_runtime() override {
    ++node_restarts;
    if (node_restart_failure) {
      return core::fail(*node_restart_failure);
    }
    return {};
  }
  // The update source: `update` when a test set one, else the built-in release source.
  [[nodiscard]] UpdateSource update_source() const override {
    return update ? *update : AppPort::update_source();
  }
  // The login entry: `login_entry`, or autostart_failure when that is set.
  [[nodiscard]] core::Result<bool> autostart_enabled() const override {
    if (autostart_failure) {
      return core::fail(*autostart_failure);
    }
    return login_entry;
  }
  [[nodiscard]] core::Result<void> set_autostart_enabled(bool enabled) override {
    if (autostart_failure) {
      return core::fail(*autostart_failure);
    }
    login_entry = enabled;
    return {};
  }
  [[nodiscard]] std::optional<std::pair<std::uint16_t, std::string>> media_server() const override {
    return media;
  }
  void quit() override { ++quits; }
  [[nodiscard]] bool is_dialog_chosen_path(shell::FileDialog dialog,
                                           const std::filesystem::path& path) const override {
    return (dialog == shell::FileDialog::Save ? chosen_paths : opened_paths)
        .contains(path.string());
  }
  // Records the path; fails with open_failure when set.
  [[nodiscard]] core::Result<void> open_with_default_app(
      const std::filesystem::path& path) override {
    opened_files.push_back(path);
    if (open_failure) {
      return core::fail(*open_failure);
    }
    return {};
  }

  // The node side: every call is recorded (under mutex_, as bodies may run on the pool).
  [[nodiscard]] core::Result<void> wake_outbox_for_chat(std::string_view chat_id) override;
  void wake_pending_outbox() override;
  void reset_outbox_backoff() override;
  void send_read_receipt(address::PeerId peer, std::vector<address::Multiaddr> addresses,
                         records::ReadReceiptRequest receipt) override;
  // Recorded as "profile-card <push|query> <peer>" and "profile-avatar <push|query> <peer>".
  void send_profile_card_request(address::PeerId peer, std::vector<address::Multiaddr> addresses,
                                 records::ProfileCardRequest request) override;
  void send_profile_avatar_request(address::PeerId peer, std::vector<address::Multiaddr> addresses,
                                   records::ProfileAvatarRequest request) override;
  [[nodiscard]] core::Result<void> dial_address(std::string address) override;
  [[nodiscard]] core::Result<void> refresh_peer_presence(std::string_view peer_id) override;
  [[nodiscard]] core::Result<std::uint64_t> refresh_relay_reservations() override;
  void set_app_background(bool backgrounded) override;
  void reconnect_bootstrap_nodes() override;
  // Runs on_bridge_recovery first (outside the port's lock), when set.
  void recover_realtime_bridge() override;
  // Recorded apart from the node calls: whether a session was there at each call.
  void withdraw_bridge_registrations() override;
  [[nodiscard]] std::vector<bool> bridge_withdrawals() const;
  // Recorded as "consent <id> <0|1>"; an error unless the id is in pending_consents.
  [[nodiscard]] core::Result<void> chat_restore_consent(std::string request_id,
                                                        bool allow) override;
  [[nodiscard]] CallPort* calls() override { return call_port; }
  void emit(std::string_view event, std::string payload_json) override;
  // Recorded as "probe <address>"; answered from probe_answers, else PeerNotReachable.
  [[nodiscard]] core::Result<NodeProbe> probe_bootstrap_address(std::string address) override;
  // The node's own catalogue: the active profile's rows signed with node_key; PeerNotReachable,
  // as from a stopped node, while node_key is unset.
  [[nodiscard]] core::Result<records::SignedCatalog> export_bootstrap_catalog(
      std::uint32_t max_records) override;
  // Recorded as "catalog <peer> <address count>" and answered by peer_catalog (PeerNotReachable
  // when unset).
  [[nodiscard]] core::Result<records::SignedCatalog> request_bootstrap_catalog(
      address::PeerId peer, std::vector<address::Multiaddr> addresses,
      records::BootstrapCatalogRequest request) override;
  // Recorded as "pull <device peer> <conversation key> <descriptor's device id>" and answered by
  // device_pull (PeerNotReachable when unset).
  [[nodiscard]] core::Result<DevicePullCounts> pull_conversation_from_device(
      address::PeerId device, records::DeviceDescriptor descriptor,
      std::string conversation_key) override;
  // Recorded as "device-sync <device peer> Pull|Push" and answered by device_sync
  // (PeerNotReachable when unset). The default exchange of sync_with_device runs over it.
  [[nodiscard]] core::Result<p2p::DeviceSyncResponse> request_device_sync(
      address::PeerId device, p2p::DeviceSyncRequest request) override;
  // Recorded as "chat-restore <peer> <address count>" and answered by chat_restore_answer
  // (PeerNotReachable when unset).
  [[nodiscard]] core::Result<p2p::ChatRestoreResponse> request_chat_restore(
      address::PeerId peer, std::vector<address::Multiaddr> addresses,
      p2p::ChatRestoreRequest request) override;

  // The pairing slot: what begin_device_pairing put there (none after a cancel or a lock).
  void begin_device_pairing(p2p::PendingPairing pairing) override;
  void cancel_device_pairing() override;
  [[nodiscard]] std::optional<p2p::PendingPairing> pending_pairing() const;
  // Recorded as "pair <peer> <address count>" and answered by pair_answer (PeerNotReachable when
  // unset).
  [[nodiscard]] core::Result<records::DevicePairResponse> pair_device(
      address::PeerId peer, std::vector<address::Multiaddr> addresses,
      records::DevicePairRequest request) override;
  std::function<core::Result<records::DevicePairResponse>(const records::DevicePairRequest&)>
      pair_answer;

  struct SentReceipt {
    address::PeerId peer;
    std::vector<address::Multiaddr> addresses;
    records::ReadReceiptRequest receipt;
  };
  // Copies of what was recorded so far.
  [[nodiscard]] std::vector<std::string> chat_wakes() const;
  [[nodiscard]] std::vector<SentReceipt> receipts() const;
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> events() const;
  [[nodiscard]] std::vector<std::string> node_calls() const;
  void clear_node_calls();

  std::optional<crypto::Ed25519KeyPair> node_key;
  std::vector<std::pair<std::string, core::Result<NodeProbe>>> probe_answers;
  std::set<std::string> pending_consents;  // the restore requests the fake node waits on
  std::function<core::Result<records::SignedCatalog>(const address::PeerId&)> peer_catalog;
  std::function<core::Result<DevicePullCounts>(const address::PeerId&)> device_pull;
  std::function<core::Result<p2p::DeviceSyncResponse>(const p2p::DeviceSyncRequest&)> device_sync;
  std::function<core::Result<p2p::ChatRestoreResponse>(const p2p::ChatRestoreRequest&)>
      chat_restore_answer;

  // Called at each bridge recovery before it is recorded: a test holds a maintenance pass there.
  std::function<void()> on_bridge_recovery;

  // When set, wake_outbox_for_chat fails with it.
  std::optional<core::AppError> wake_failure;

  bool autostart = false;
  std::optional<UpdateSource> update;
  std::vector<DesktopBadge> badges;
  int restarts = 0;
  int node_restarts = 0;
  std::optional<core::AppError> node_restart_failure;
  std::optional<core::AppError> restart_failure;
  bool login_entry = false;
  std::optional<core::AppError> autostart_failure;
  std::shared_ptr<storage::KeyGate> gate = std::make_shared<storage::KeyGate>();
  std::optional<std::pair<std::uint16_t, std::string>> media;
  int quits = 0;
  std::set<std::string> chosen_paths;               // what the save dialog answered in this run
  std::set<std::string> opened_paths;               // what the open dialog answered in this run
  std::vector<std::filesystem::path> opened_files;  // what open_with_default_app was given
  std::optional<core::AppError> open_failure;
  int locks = 0;
  int switches = 0;
  NodeView node_;
  std::map<std::string, std::string> delivery_paths;  // peer id -> live delivery path
  CallPort* call_port = nullptr;                      // the call tests' own; none: no call support

 private:
  std::filesystem::path base_;
  mutable std::mutex mutex_;  // guards location_, session_ and the records below
  std::filesystem::path location_;
  std::optional<storage::UnlockedSession> session_;
  std::vector<std::string> chat_wakes_;
  std::vector<SentReceipt> receipts_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<bool> bridge_withdrawals_;  // the session was there at the call
  std::vector<std::string> node_calls_;   // "dial <addr>", "presence <peer>", "background 1", ...
  std::optional<p2p::PendingPairing> pairing_;
};

struct Answer {
  bool handled = false;
  bool ok = false;
  std::string json;
};

class ApiHarness {
 public:
  // A fresh data folder whose first profile exists (registry and folder), none unlocked.
  ApiHarness();
  ~ApiHarness();

  // Dispatches one call with a JSON text body and waits for its answer, and then for the
  // background work it queued (the maintenance pass of an unlock), so that what a test reads
  // next does not race with it. call_with waits for the answer alone.
  Answer call(const std::string& name, const std::string& body = "{}");
  Answer call_bytes(const std::string& name);
  Answer call_with(const CommandRegistry& registry, shell::InvokeRequest request);

  std::filesystem::path base;
  FakePort port;
  static constexpr std::size_t kPoolThreads = 2;
  boost::asio::thread_pool pool{kPoolThreads};
  CommandContext context{port, pool, kPoolThreads};
  CommandRegistry registry;
};

// The {code, message} answer of an error kind.
[[nodiscard]] std::string error_json(core::AppErrorKind kind);

}  // namespace halvo::api::test

namespace halvo::api::test {
// A text as the JSON string a rejection carries.
[[nodiscard]] std::string text_json(std::string_view text);
}  // namespace halvo::api::test
