/*
 * Connects the command layer's port to the running application. Each call goes to the application
 * state, to the profile's node, or to a hook that the program's shell supplied in the context, and
 * any of the three may be absent, so each path has an answer for that case. Node work is posted as
 * a command; calls that need a result send a reply slot along and wait for a limited time.
 * Conversions at the end carry the unlocked session between its storage form and its application
 * form, signing key included.
 */
#include "app/app_commands.h"

#include "api/profile_temp_files.h"
#include "app/app_calls.h"
#include "app/autostart.h"
#include "app/data_dir.h"
#include "core/time.h"
#include "p2p/node/runtime.h"
#include "shell/plugins.h"
#include "storage/attachment_chunks.h"

namespace halvo::app {

// Copies the node's state into a plain record of texts and numbers, so the caller can keep it
// after the node is gone. The values are fetched one getter after another, not as one snapshot.
api::NodeView node_view_of(const p2p::P2pRuntime& runtime) {
  api::NodeView view;
  view.running = !runtime.stopped();
  // The peer id stays at its default until the node has one.
  if (runtime.local_peer_id()) {
    view.peer_id = runtime.local_peer_id()->to_string();
  }
  view.listen_addresses = runtime.listen_addresses();
  view.connected_peers = runtime.connected_peer_entries().size();
  view.reachability = std::string(p2p::reachability_text(runtime.reachability()));
  view.active_relay_reservations = runtime.active_relay_reservation_count();
  view.connected_peer_ids = runtime.connected_libp2p_peers();
  // Only kind and scope are taken from a channel's record; both are turned into their text names
  // here.
  for (auto& [peer, record] : runtime.peer_channels_of_connected()) {
    view.routes.push_back({std::move(peer), std::string(p2p::route_kind_text(record.kind)),
                           std::string(p2p::route_scope_text(record.scope))});
  }
  view.webrtc_session_peers = runtime.webrtc_peers();
  // Times leave as RFC 3339 text, and the last error is copied next to the status it belongs to.
  for (const auto& reservation : runtime.relay_reservations()) {
    view.relay_reservations.push_back(
        {reservation.relay_peer_id.to_string(),
         std::string(p2p::reservation_status_text(reservation.record.status)),
         core::format_rfc3339(reservation.record.reserved_at),
         core::format_rfc3339(reservation.record.renew_at), reservation.record.last_error});
  }
  for (auto& presence : runtime.peer_presence())
    view.peer_presence.push_back(
        {std::move(presence.peer_id), presence.kind, std::move(presence.last_seen_at)});
  return view;
}

namespace {

// A context without a state is allowed: readers then give empty values, most actions do nothing,
// and the calls that must have a node fail with PeerNotReachable.
class AppStatePort final : public api::AppPort {
 public:
  // `calls_` reads the already moved `context_`, which works because `context_` is declared first
  // and members are initialised in the order of declaration. The parameter `context` must not be
  // used here after the move.
  explicit AppStatePort(AppCommandContext context)
      : context_(std::move(context)),
        calls_(context_.state ? std::make_unique<AppCalls>(*context_.state) : nullptr) {}

  [[nodiscard]] std::filesystem::path base_data_dir() const override {
    return context_.state ? context_.state->base_data_dir() : std::filesystem::path();
  }
  [[nodiscard]] std::filesystem::path active_profile_location() const override {
    return context_.state ? context_.state->active_profile_location() : std::filesystem::path();
  }
  [[nodiscard]] std::string base_data_folder() const override {
    return context_.state ? context_.state->base_data_dir().native() : std::string();
  }
  [[nodiscard]] std::string active_profile_folder() const override {
    return context_.state ? context_.state->active_profile_folder() : std::string();
  }
  // Each call builds a fresh storage session with its own copies of the keys. Where only the name
  // or the locked state is wanted, session_display_name() and unlocked() do less work.
  [[nodiscard]] std::optional<storage::UnlockedSession> session() const override {
    if (!context_.state) {
      return std::nullopt;
    }
    auto session = context_.state->session();
    // to_storage_session reads a fixed number of seed bytes, 32 for Ed25519, from the key's start.
    // A key of another length is therefore treated as no session before that read takes place.
    if (!session || session->signing_key.size() != crypto::kEd25519SeedSize) {
      return std::nullopt;
    }
    return to_storage_session(*session);
  }
  // As session() tells it, without rebuilding the signing key from its seed (the keys are only
  // copied and wiped).
  [[nodiscard]] std::optional<std::string> session_display_name() const override {
    return context_.state ? context_.state->session_display_name() : std::nullopt;
  }
  [[nodiscard]] bool unlocked() const override {
    return context_.state && context_.state->unlocked();
  }
  [[nodiscard]] std::shared_ptr<storage::KeyGate> key_gate() const override {
    return context_.state ? context_.state->shared().key_gate : nullptr;
  }
  [[nodiscard]] std::shared_ptr<p2p::NotificationQuiet> notification_quiet() const override {
    return context_.state ? context_.state->shared().quiet : nullptr;
  }
  // The storage form has no profile id, so the id is taken from the last part of the active
  // profile's path: a folder ending in "profiles/ab12" gives "ab12". The active profile must thus
  // be set before its session is.
  void set_session(storage::UnlockedSession session) override {
    if (context_.state) {
      context_.state->set_session(to_app_session(
          std::move(session), context_.state->active_profile_location().filename().string()));
    }
  }
  // The order matters: the call is ended first, then the session is closed, and only then are the
  // temporary files removed.
  void lock() override {
    if (context_.state) {
      (void)context_.state->end_call_for_lock();
      // Comes before the sweep, because an upload could still append to its file while the session
      // was open.
      context_.state->lock();
      // Appending needs the session: an upload cut off by the lock cannot go on, and its plain
      // bytes should not wait on disk until the next start; nor should a backup handed to the
      // page or left by an import.
      api::sweep_profile_temp_files(context_.state->active_profile_location());
      storage::drop_running_assemblies();
    }
  }
  [[nodiscard]] core::Result<void> switch_active_profile(
      const std::filesystem::path& location) override {
    if (!context_.state) {
      return core::fail(core::AppError::internal("no application state"));
    }
    return context_.state->switch_active_profile(location);
  }
  // No state and no node both give a default view, so a caller can't tell them apart.
  [[nodiscard]] api::NodeView node() const override {
    if (!context_.state) {
      return {};
    }
    std::shared_ptr<p2p::P2pRuntime> runtime = context_.state->p2p_runtime();
    return runtime ? node_view_of(*runtime) : api::NodeView{};
  }
  // Empty both when there is no node and when the node has no path to this peer.
  [[nodiscard]] std::optional<std::string> live_delivery_path(
      std::string_view peer_id) const override {
    auto runtime = node_runtime();
    if (!runtime) {
      return std::nullopt;
    }
    auto path = runtime->chat_delivery_path(peer_id);
    if (!path) {
      return std::nullopt;
    }
    return std::string(p2p::transport_kind_name(*path));
  }
  // Success when there is no node: nothing is there to wake, and the caller need not treat that as
  // an error.
  [[nodiscard]] core::Result<void> wake_outbox_for_chat(std::string_view chat_id) override {
    if (auto runtime = node_runtime()) {
      return runtime->wake_outbox_for_chat(chat_id);
    }
    return {};
  }
  // Reports success with or without a node; unlike wake_outbox_for_chat, it has no result of the
  // node to pass on.
  [[nodiscard]] core::Result<void> wake_outbox_for_chat_peers(
      std::string_view chat_id, const std::vector<std::string>& peer_ids) override {
    if (auto runtime = node_runtime()) {
      runtime->wake_outbox_for_chat_peers(chat_id, peer_ids);
    }
    return {};
  }
  [[nodiscard]] core::Result<void> restart_p2p_runtime() override {
    return context_.state ? context_.state->restart_p2p_runtime() : core::Result<void>{};
  }
  void wake_pending_outbox() override {
    if (auto runtime = node_runtime()) {
      runtime->wake_pending_outbox();
    }
  }
  // The node's own result is discarded, so a failed reset goes unreported.
  void reset_outbox_backoff() override {
    if (auto runtime = node_runtime()) {
      (void)runtime->reset_outbox_backoff();
    }
  }
  // Posted without waiting, like the card and avatar requests below. A missing node or a refused
  // post drops the request, and the caller is not told.
  void send_read_receipt(address::PeerId peer, std::vector<address::Multiaddr> addresses,
                         records::ReadReceiptRequest receipt) override {
    if (auto runtime = node_runtime()) {
      (void)runtime->post(
          p2p::SendReadReceipts{std::move(addresses), std::move(receipt), std::move(peer), 0});
    }
  }
  void send_profile_card_request(address::PeerId peer, std::vector<address::Multiaddr> addresses,
                                 records::ProfileCardRequest request) override {
    if (auto runtime = node_runtime()) {
      (void)runtime->post(
          p2p::SendProfileCardRequest{std::move(addresses), std::move(request), std::move(peer)});
    }
  }
  void send_profile_avatar_request(address::PeerId peer, std::vector<address::Multiaddr> addresses,
                                   records::ProfileAvatarRequest request) override {
    if (auto runtime = node_runtime()) {
      (void)runtime->post(
          p2p::SendProfileAvatarRequest{std::move(addresses), std::move(request), std::move(peer)});
    }
  }
  // Here a missing node is an error, unlike in the wake-up calls, since the caller asked for a
  // connection.
  [[nodiscard]] core::Result<void> dial_address(std::string address) override {
    auto runtime = node_runtime();
    if (!runtime) {
      return core::fail(core::AppErrorKind::PeerNotReachable);
    }
    return runtime->dial_address(std::move(address));
  }
  [[nodiscard]] core::Result<void> refresh_peer_presence(std::string_view peer_id) override {
    auto runtime = node_runtime();
    if (!runtime) {
      return core::fail(core::AppErrorKind::PeerNotReachable);
    }
    return runtime->refresh_presence(peer_id);
  }
  void dial_added_contact(address::PeerId peer) override {
    if (auto runtime = node_runtime()) {
      (void)runtime->post(p2p::DialAddedContact{std::move(peer)});
    }
  }
  [[nodiscard]] core::Result<std::uint64_t> refresh_relay_reservations() override {
    auto runtime = node_runtime();
    if (!runtime) {
      return core::fail(core::AppErrorKind::PeerNotReachable);
    }
    return runtime->refresh_relay_reservations();
  }
  // Waits up to 10 seconds for the node's probe and blocks the calling thread meanwhile.
  [[nodiscard]] core::Result<api::NodeProbe> probe_bootstrap_address(std::string address) override {
    auto runtime = node_runtime();
    if (!runtime) {
      return core::fail(core::AppErrorKind::PeerNotReachable);
    }
    auto [reply, slot] = core::make_reply_slot<core::Result<p2p::BootstrapProbeOutcome>>();
    if (!runtime->post(p2p::ProbeBootstrapNode{std::move(reply), std::move(address)})) {
      return core::fail(core::AppErrorKind::PeerNotReachable);
    }
    auto answer = slot.wait_for(std::chrono::seconds(10));
    // No answer in time reads the same to the caller as no node: PeerNotReachable.
    if (!answer) {
      return core::fail(core::AppErrorKind::PeerNotReachable);
    }
    // An error found by the probe itself leaves the method here unchanged.
    HALVO_TRY_ASSIGN(auto outcome, std::move(*answer));
    return api::NodeProbe{outcome.peer.to_string(), std::move(outcome.agent_version),
                          outcome.is_bootstrap, outcome.supports_relay, std::move(outcome.address)};
  }
  // The limit is 10 seconds, against 35 for the request below, which has to reach another peer.
  [[nodiscard]] core::Result<records::SignedCatalog> export_bootstrap_catalog(
      std::uint32_t max_records) override {
    return ask_catalog(std::chrono::seconds(10), [&](p2p::CatalogReply reply) {
      return p2p::NodeCommand(p2p::ExportBootstrapCatalog{std::move(reply), max_records});
    });
  }
  [[nodiscard]] core::Result<records::SignedCatalog> request_bootstrap_catalog(
      address::PeerId peer, std::vector<address::Multiaddr> addresses,
      records::BootstrapCatalogRequest request) override {
    // The lambda takes the arguments by reference and moves them out, so it may run only once.
    // ask_catalog runs it at most once, and only when there is a node.
    return ask_catalog(std::chrono::seconds(35), [&](p2p::CatalogReply reply) {
      return p2p::NodeCommand(p2p::RequestBootstrapCatalog{std::move(reply), std::move(addresses),
                                                           std::move(request), std::move(peer)});
    });
  }
  void begin_device_pairing(p2p::PendingPairing pairing) override {
    if (context_.state) {
      context_.state->set_pending_pairing(std::move(pairing));
    }
  }
  void cancel_device_pairing() override {
    if (context_.state) {
      context_.state->cancel_device_pairing();
    }
  }
  // The request is encoded to CBOR here and the answer decoded in exchange_over_node; the last
  // argument only names the exchange in the error text.
  [[nodiscard]] core::Result<records::DevicePairResponse> pair_device(
      address::PeerId peer, std::vector<address::Multiaddr> addresses,
      records::DevicePairRequest request) override {
    return exchange_over_node<p2p::SendDevicePairRequest, records::DevicePairResponse>(
        std::move(peer), std::move(addresses), request.to_cbor(), "device pairing");
  }
  [[nodiscard]] core::Result<p2p::ChatRestoreResponse> request_chat_restore(
      address::PeerId peer, std::vector<address::Multiaddr> addresses,
      p2p::ChatRestoreRequest request) override {
    return exchange_over_node<p2p::SendChatRestoreRequest, p2p::ChatRestoreResponse>(
        std::move(peer), std::move(addresses), request.to_cbor(), "chat restore");
  }
  // Takes no addresses, unlike the pairing and restore requests.
  [[nodiscard]] core::Result<p2p::DeviceSyncResponse> request_device_sync(
      address::PeerId device, p2p::DeviceSyncRequest request) override {
    auto runtime = node_runtime();
    if (!runtime) {
      return core::fail(core::AppErrorKind::PeerNotReachable);
    }
    // Refers to the local `runtime`, so it must not be called after this method has returned.
    const p2p::NodeCommandPost post = [&runtime](p2p::NodeCommand command) {
      return runtime->post(std::move(command));
    };
    return p2p::request_device_sync_via_node(post, device, std::move(request));
  }
  [[nodiscard]] core::Result<void> chat_restore_consent(std::string request_id,
                                                        bool allow) override {
    auto runtime = node_runtime();
    if (!runtime) {
      // Without a node, the base port's answer for an undeliverable decision is used, here and on
      // the failing paths below.
      return api::AppPort::chat_restore_consent(std::move(request_id), allow);
    }
    auto [reply, slot] = core::make_reply_slot<bool>();
    if (!runtime->post(
            p2p::DecideChatRestoreConsent{std::move(reply), std::move(request_id), allow})) {
      // `request_id` has been moved into the command by now, so it can't be passed on.
      return api::AppPort::chat_restore_consent({}, allow);
    }
    // The node only looks the id up in its table: a short wait.
    auto known = slot.wait_for(std::chrono::seconds(5));
    // Two cases end alike: no answer arrived, or the node answered that it does not know the id.
    // Success is reported only for a decision the node took.
    if (!known || !*known) {
      return api::AppPort::chat_restore_consent({}, allow);
    }
    return {};
  }
  void set_app_background(bool backgrounded) override {
    if (auto runtime = node_runtime()) {
      (void)runtime->post(p2p::SetBackgrounded{backgrounded});
    }
  }
  void reconnect_bootstrap_nodes() override {
    if (auto runtime = node_runtime()) {
      (void)runtime->post(p2p::ReconnectAndRecoverBridge{});
    }
  }
  void recover_realtime_bridge() override {
    if (auto runtime = node_runtime()) {
      (void)runtime->post(p2p::RecoverBridge{});
    }
  }
  void withdraw_bridge_registrations() override {
    if (auto runtime = node_runtime()) {
      (void)runtime->post(p2p::WithdrawBridgeRegistrations{});
    }
  }
  // Without a hook the event is dropped, and the caller does not learn of it.
  void emit(std::string_view event, std::string payload_json) override {
    if (context_.emit) {
      context_.emit(event, std::move(payload_json));
    }
  }
  // The result has three forms: an error, success without a value, and success with the stored
  // text. Without a hook the base port decides.
  [[nodiscard]] core::Result<std::optional<std::string>> close_to_tray_setting() const override {
    if (context_.read_close_to_tray) {
      return context_.read_close_to_tray();
    }
    return api::AppPort::close_to_tray_setting();
  }
  // The login entry names the base folder, as the one refreshed at start does.
  [[nodiscard]] core::Result<bool> autostart_enabled() const override {
    return autostart_entry().is_enabled();
  }
  [[nodiscard]] core::Result<void> set_autostart_enabled(bool enabled) override {
    // Built anew for each call from the current executable and base folder, so that asking,
    // enabling and disabling go by the same values.
    AutostartEntry entry = autostart_entry();
    return enabled ? entry.enable() : entry.disable();
  }
  [[nodiscard]] bool autostart_launch() const override { return context_.autostart_launch; }
  [[nodiscard]] std::optional<std::pair<std::uint16_t, std::string>> media_server() const override {
    return context_.media_server ? context_.media_server() : std::nullopt;
  }
  // Without a hook the answer is false: no path counts as chosen by the user.
  [[nodiscard]] bool is_dialog_chosen_path(shell::FileDialog dialog,
                                           const std::filesystem::path& path) const override {
    return context_.dialog_chosen_path && context_.dialog_chosen_path(dialog, path);
  }
  [[nodiscard]] core::Result<void> open_with_default_app(
      const std::filesystem::path& path) override {
    return shell::open_local_file(path);
  }
  void set_desktop_badge(const api::DesktopBadge& badge) override {
    if (context_.set_desktop_badge) {
      context_.set_desktop_badge(badge);
    }
  }
  // Has to return a result, so a missing hook falls back to the base port, while quit() below then
  // does nothing.
  [[nodiscard]] core::Result<void> restart() override {
    return context_.restart ? context_.restart() : api::AppPort::restart();
  }
  void quit() override {
    if (context_.quit) {
      context_.quit();
    }
  }
  // Null when the context has no state. The port is still the owner, so the pointer must not be
  // used after the port is gone.
  [[nodiscard]] api::CallPort* calls() override { return calls_.get(); }

 private:
  // One request of an own protocol through the node, which sends it (dialling `addresses` when
  // the peer has no connection) and hands back the answer's bytes, read here as `Response`. No
  // node, a refused post or no answer within 35 s is PeerNotReachable; a node refusal keeps its
  // error.
  template <class Command, class Response>
  [[nodiscard]] core::Result<Response> exchange_over_node(address::PeerId peer,
                                                          std::vector<address::Multiaddr> addresses,
                                                          core::Bytes request,
                                                          std::string_view what) {
    // `Command` must take reply, addresses, request bytes and peer in that order, and `Response`
    // must offer from_cbor; a new protocol needs no more than these two types.
    auto runtime = node_runtime();
    if (!runtime) {
      return core::fail(core::AppErrorKind::PeerNotReachable);
    }
    auto [reply, slot] = core::make_reply_slot<core::Result<core::Bytes>>();
    if (!runtime->post(
            Command{std::move(reply), std::move(addresses), std::move(request), std::move(peer)})) {
      return core::fail(core::AppErrorKind::PeerNotReachable);
    }
    auto answer = slot.wait_for(std::chrono::seconds(35));
    if (!answer) {
      return core::fail(core::AppErrorKind::PeerNotReachable);
    }
    // The outer layer said whether an answer came; this one says whether the node's exchange
    // worked.
    if (!*answer) {
      return core::fail(std::move(answer->error()));
    }
    auto response = Response::from_cbor(**answer);
    // Bytes that came but can't be read are an internal error, not PeerNotReachable, for the peer
    // did answer. For `what` "chat restore" the text starts with "invalid chat restore response:
    // ".
    if (!response) {
      return core::fail(core::AppError::internal("invalid " + std::string(what) +
                                                 " response: " + response.error().text()));
    }
    return std::move(*response);
  }

  [[nodiscard]] AutostartEntry autostart_entry() const {
    return AutostartEntry(current_executable(), autostart_launch_args(base_data_dir().string()));
  }

  // Posts a catalogue command and waits for its answer; a stopped node, a dropped reply and
  // no answer in time are PeerNotReachable.
  template <class Make>
  core::Result<records::SignedCatalog> ask_catalog(std::chrono::seconds limit, Make make) {
    auto runtime = node_runtime();
    if (!runtime) {
      return core::fail(core::AppErrorKind::PeerNotReachable);
    }
    // The slot is made before `make` runs, because the reply end has to be built into the command;
    // this thread keeps the other end to wait on.
    auto [reply, slot] = core::make_reply_slot<core::Result<records::SignedCatalog>>();
    if (!runtime->post(make(std::move(reply)))) {
      return core::fail(core::AppErrorKind::PeerNotReachable);
    }
    auto answer = slot.wait_for(limit);
    if (!answer) {
      return core::fail(core::AppErrorKind::PeerNotReachable);
    }
    // Hands back the node's result as it is, catalogue or error.
    return std::move(*answer);
  }

  // Returns an owning pointer, so callers keep it in a local variable and the node object lives
  // until they are done. The node may still stop meanwhile, which is why posts are checked where
  // the result counts.
  [[nodiscard]] std::shared_ptr<p2p::P2pRuntime> node_runtime() const {
    return context_.state ? context_.state->p2p_runtime() : nullptr;
  }

  // Must stay declared before `calls_`: it is initialised first and destroyed last.
  AppCommandContext context_;
  std::unique_ptr<AppCalls> calls_;  // over context_.state, which it must not outlive
};

}  // namespace

// Leaves the given session untouched by cloning its keys. The profile id is dropped, since the
// storage form has no place for it.
storage::UnlockedSession to_storage_session(const UnlockedSession& session) {
  // Precondition: the signing key holds at least a whole seed, as the view does not check the
  // length.
  crypto::Ed25519SeedView seed(session.signing_key.data(), crypto::kEd25519SeedSize);
  // A key pair kept in the session is reused only if it belongs to this very seed. Otherwise, or
  // when none is kept, the pair is derived from the seed, which costs more but gives the matching
  // key.
  const bool kept = session.signing_pair && session.signing_pair->seed().equals(seed);
  return {session.display_name,
          session.public_id,
          session.public_key,
          session.fingerprint,
          kept ? session.signing_pair->clone() : crypto::Ed25519KeyPair::from_seed(seed),
          session.storage_key.clone()};
}

// The reverse of to_storage_session. It consumes the session and stores the key twice, as seed and
// as finished pair, so that later conversions can clone the pair.
UnlockedSession to_app_session(storage::UnlockedSession session, std::string profile_id) {
  // The seed must be copied out before the last line moves the pair it is read from.
  crypto::SecretBytes seed = session.signing_key.seed().clone();
  return {std::move(profile_id),          std::move(session.display_name),
          std::move(session.public_id),   std::move(session.public_key),
          std::move(session.fingerprint), std::move(seed),
          std::move(session.storage_key), std::move(session.signing_key)};
}

// The caller gets only the port's interface; the class behind it stays private to this file.
std::shared_ptr<api::AppPort> app_commands(AppCommandContext context) {
  return std::make_shared<AppStatePort>(std::move(context));
}

}  // namespace halvo::app
