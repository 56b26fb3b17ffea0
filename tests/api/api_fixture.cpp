/*
 * Lets command tests run against a real profile folder with the network node replaced by a
 * recorder. FakePort writes what commands ask of it into lists guarded by one mutex, and takes its
 * answers from fields and callbacks that a test fills in. ApiHarness sends a request through the
 * registry, blocks until the answer arrives and then waits for background work to end, so a test
 * can read the lists straight after a call. Getters return copies taken under the mutex.
 */
#include "api/api_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "api/registry/answer.h"
#include "storage/catalog_build.h"
#include "storage/profile_registry.h"

namespace halvo::api::test {

namespace fs = std::filesystem;

namespace {

// Two random numbers in the name keep test processes that run side by side out of each other's
// folders.
fs::path fresh_folder() {
  std::random_device random;
  fs::path folder = fs::temp_directory_path() /
                    ("halvo-api-test-" + std::to_string(random()) + "-" + std::to_string(random()));
  fs::create_directories(folder);
  return folder;
}

}  // namespace

FakePort::FakePort(fs::path base) : base_(std::move(base)) {
  auto location = storage::resolve_profile_layout(base_);
  // If the layout cannot be resolved, the base folder itself serves as the profile location, so
  // construction does not fail.
  location_ = location ? *location : base_;
}

// Locks the mutex itself, so export_bootstrap_catalog calls it without holding the lock.
fs::path FakePort::active_profile_location() const {
  std::lock_guard guard(mutex_);
  return location_;
}

std::optional<storage::UnlockedSession> FakePort::session() const {
  std::lock_guard guard(mutex_);
  if (!session_) {
    return std::nullopt;
  }
  // The caller gets a clone, so a lock() that follows empties the port's session but not the one
  // already handed out.
  return session_->clone();
}

void FakePort::set_session(storage::UnlockedSession session) {
  std::lock_guard guard(mutex_);
  session_ = std::move(session);
}

// Session and pending pairing go under one guard, so no reader sees a locked port that still
// offers a pairing. The counter also rises when the port was already locked.
void FakePort::lock() {
  std::lock_guard guard(mutex_);
  ++locks;
  session_.reset();
  pairing_.reset();
}

core::Result<void> FakePort::switch_active_profile(const fs::path& location) {
  std::lock_guard guard(mutex_);
  // This test comes first: asking for the active location succeeds even with a session open and
  // does not count as a switch. Any other location needs the session to be gone.
  if (location == location_) {
    return {};
  }
  if (session_) {
    return core::fail(core::AppErrorKind::ProfileSwitchRequiresLock);
  }
  ++switches;
  location_ = location;
  return {};
}

core::Result<void> FakePort::wake_outbox_for_chat(std::string_view chat_id) {
  std::lock_guard guard(mutex_);
  // Recorded before the failure is looked at, so a test can see the attempt even when the wake is
  // set to fail.
  chat_wakes_.emplace_back(chat_id);
  if (wake_failure) {
    return core::fail(*wake_failure);
  }
  return {};
}

void FakePort::wake_pending_outbox() {
  std::lock_guard guard(mutex_);
  node_calls_.emplace_back("wake_pending");
}

void FakePort::reset_outbox_backoff() {
  std::lock_guard guard(mutex_);
  node_calls_.emplace_back("reset_backoff");
}

void FakePort::send_read_receipt(address::PeerId peer, std::vector<address::Multiaddr> addresses,
                                 records::ReadReceiptRequest receipt) {
  std::lock_guard guard(mutex_);
  // Receipts are kept whole in a list of their own, so tests can look at their content; most other
  // calls leave only a line of text.
  receipts_.push_back({std::move(peer), std::move(addresses), std::move(receipt)});
}

void FakePort::send_profile_card_request(address::PeerId peer, std::vector<address::Multiaddr>,
                                         records::ProfileCardRequest request) {
  std::lock_guard guard(mutex_);
  const bool push = std::holds_alternative<records::ProfileCardPush>(request);
  // Gives lines such as "profile-card push <peer id>". Anything that is not a push is written as a
  // query, and the addresses are ignored.
  node_calls_.push_back(std::string("profile-card ") + (push ? "push " : "query ") +
                        peer.to_string());
}

void FakePort::send_profile_avatar_request(address::PeerId peer, std::vector<address::Multiaddr>,
                                           records::ProfileAvatarRequest request) {
  std::lock_guard guard(mutex_);
  const bool push = std::holds_alternative<records::ProfileAvatarPush>(request);
  node_calls_.push_back(std::string("profile-avatar ") + (push ? "push " : "query ") +
                        peer.to_string());
}

core::Result<void> FakePort::dial_address(std::string address) {
  std::lock_guard guard(mutex_);
  node_calls_.push_back("dial " + address);
  return {};
}

core::Result<NodeProbe> FakePort::probe_bootstrap_address(std::string address) {
  std::lock_guard guard(mutex_);
  node_calls_.push_back("probe " + address);
  // Addresses must match exactly, and the first match wins if one is listed twice. An address
  // without an entry counts as unreachable.
  for (const auto& [known, answer] : probe_answers) {
    if (known == address) {
      return answer;
    }
  }
  return core::fail(core::AppErrorKind::PeerNotReachable);
}

core::Result<records::SignedCatalog> FakePort::export_bootstrap_catalog(std::uint32_t max_records) {
  // A test that gives the port no key gets the answer of an unreachable node. With a key, the
  // catalogue is built from the profile's real database, and nothing is added to node_calls_.
  if (!node_key) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  HALVO_TRY_ASSIGN(auto db, storage::open_db(active_profile_location()));
  return storage::build_signed_bootstrap_catalog(db, *node_key, max_records);
}

core::Result<records::SignedCatalog> FakePort::request_bootstrap_catalog(
    address::PeerId peer, std::vector<address::Multiaddr> addresses,
    records::BootstrapCatalogRequest) {
  {
    // The guard ends with this block, before the callback runs, so a callback may call the port
    // again without waiting on its own lock. The callback is read without the lock and should be
    // set before the command starts. The other requests with callbacks follow the same pattern.
    std::lock_guard guard(mutex_);
    node_calls_.push_back("catalog " + peer.to_string() + " " + std::to_string(addresses.size()));
  }
  if (!peer_catalog) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  return peer_catalog(peer);
}

core::Result<DevicePullCounts> FakePort::pull_conversation_from_device(
    address::PeerId device, records::DeviceDescriptor descriptor, std::string conversation_key) {
  {
    std::lock_guard guard(mutex_);
    // Of the descriptor, only the device id reaches the record, as the last word of the line.
    node_calls_.push_back("pull " + device.to_string() + " " + conversation_key + " " +
                          descriptor.device_id);
  }
  if (!device_pull) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  return device_pull(device);
}

void FakePort::begin_device_pairing(p2p::PendingPairing pairing) {
  std::lock_guard guard(mutex_);
  // There is room for one pairing; a second call replaces the first.
  pairing_ = std::move(pairing);
}

void FakePort::cancel_device_pairing() {
  std::lock_guard guard(mutex_);
  pairing_.reset();
}

std::optional<p2p::PendingPairing> FakePort::pending_pairing() const {
  std::lock_guard guard(mutex_);
  return pairing_ ? std::optional(pairing_->clone()) : std::nullopt;
}

core::Result<records::DevicePairResponse> FakePort::pair_device(
    address::PeerId peer, std::vector<address::Multiaddr> addresses,
    records::DevicePairRequest request) {
  {
    std::lock_guard guard(mutex_);
    node_calls_.push_back("pair " + peer.to_string() + " " + std::to_string(addresses.size()));
  }
  if (!pair_answer) {
    // With no callback set, the request fails as unreachable, but its line has already been
    // recorded.
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  return pair_answer(request);
}

core::Result<p2p::DeviceSyncResponse> FakePort::request_device_sync(
    address::PeerId device, p2p::DeviceSyncRequest request) {
  {
    std::lock_guard guard(mutex_);
    node_calls_.push_back(
        "device-sync " + device.to_string() +
        (std::holds_alternative<p2p::DeviceSyncPull>(request.value) ? " Pull" : " Push"));
  }
  if (!device_sync) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  return device_sync(request);
}

core::Result<p2p::ChatRestoreResponse> FakePort::request_chat_restore(
    address::PeerId peer, std::vector<address::Multiaddr> addresses,
    p2p::ChatRestoreRequest request) {
  {
    std::lock_guard guard(mutex_);
    node_calls_.push_back("chat-restore " + peer.to_string() + " " +
                          std::to_string(addresses.size()));
  }
  if (!chat_restore_answer) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  return chat_restore_answer(request);
}

core::Result<void> FakePort::refresh_peer_presence(std::string_view peer_id) {
  std::lock_guard guard(mutex_);
  node_calls_.push_back("presence " + std::string(peer_id));
  return {};
}

core::Result<std::uint64_t> FakePort::refresh_relay_reservations() {
  std::lock_guard guard(mutex_);
  node_calls_.emplace_back("relay_refresh");
  // A fixed answer, so tests of this command can expect the number 2.
  return std::uint64_t{2};
}

void FakePort::set_app_background(bool backgrounded) {
  std::lock_guard guard(mutex_);
  node_calls_.push_back(backgrounded ? "background 1" : "background 0");
}

void FakePort::reconnect_bootstrap_nodes() {
  std::lock_guard guard(mutex_);
  node_calls_.emplace_back("reconnect");
}

void FakePort::recover_realtime_bridge() {
  // The callback runs first and outside the lock. It may use the port, and it finds no "bridge"
  // line yet for this recovery.
  if (on_bridge_recovery) {
    on_bridge_recovery();
  }
  std::lock_guard guard(mutex_);
  node_calls_.emplace_back("bridge");
}

void FakePort::withdraw_bridge_registrations() {
  // session() takes the mutex itself, so it is asked before the guard below. The value shows the
  // order of events: withdrawing and then locking records true, the other way round false.
  const bool unlocked = session().has_value();
  std::lock_guard guard(mutex_);
  bridge_withdrawals_.push_back(unlocked);
}

std::vector<bool> FakePort::bridge_withdrawals() const {
  std::lock_guard guard(mutex_);
  return bridge_withdrawals_;
}

core::Result<void> FakePort::chat_restore_consent(std::string request_id, bool allow) {
  std::lock_guard guard(mutex_);
  node_calls_.push_back("consent " + request_id + (allow ? " 1" : " 0"));
  // An id listed in pending_consents succeeds and stays listed, so it can be answered again. Any
  // other id gets the base class's answer. Both cases are recorded.
  if (!pending_consents.contains(request_id)) {
    return AppPort::chat_restore_consent(std::move(request_id), allow);
  }
  return {};
}

void FakePort::emit(std::string_view event, std::string payload_json) {
  std::lock_guard guard(mutex_);
  events_.emplace_back(std::string(event), std::move(payload_json));
}

std::vector<std::string> FakePort::chat_wakes() const {
  std::lock_guard guard(mutex_);
  return chat_wakes_;
}

std::vector<FakePort::SentReceipt> FakePort::receipts() const {
  std::lock_guard guard(mutex_);
  return receipts_;
}

std::vector<std::pair<std::string, std::string>> FakePort::events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

void FakePort::clear_node_calls() {
  std::lock_guard guard(mutex_);
  // Clears this one list; receipts, chat wakes, events and bridge withdrawals stay.
  node_calls_.clear();
}

std::vector<std::string> FakePort::node_calls() const {
  std::lock_guard guard(mutex_);
  return node_calls_;
}

// The port is built from base, so base must be declared before it in the class: members are
// initialised in declaration order, whatever this list says.
ApiHarness::ApiHarness() : base(fresh_folder()), port(base) {}

ApiHarness::~ApiHarness() {
  // The pool is joined first so that no task still uses the folder when it is deleted. The
  // error_code form keeps a failed deletion from throwing out of the destructor.
  pool.join();
  std::error_code ec;
  fs::remove_all(base, ec);
}

Answer ApiHarness::call_with(const CommandRegistry& with, shell::InvokeRequest request) {
  // A promise cannot be copied; held by a shared pointer, it lets the callback be copied and lives
  // as long as any copy does.
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  shell::Responder responder(request.command, [promise](bool ok, std::string json) {
    promise->set_value({ok, std::move(json)});
  });
  Answer answer;
  answer.handled = with.invoke_dispatch(context, request, responder);
  // When no command takes the request, nobody will answer. Going on to future.get() would then
  // block for good, because the promise is still held here.
  if (!answer.handled) {
    return answer;
  }
  // Waits without a time limit until the command responds, possibly from another thread. A command
  // has to answer exactly once, as a second set_value would throw.
  auto [ok, json] = future.get();
  answer.ok = ok;
  answer.json = std::move(json);
  return answer;
}

Answer ApiHarness::call(const std::string& name, const std::string& body) {
  shell::InvokeRequest request;
  request.command = name;
  request.body = body;
  Answer answer = call_with(registry, std::move(request));
  // An answer may arrive while work it started is still running. Waiting here lets tests check its
  // effects at once; on a timeout the test fails, but the answer is still returned.
  EXPECT_TRUE(context.wait_background_idle(std::chrono::seconds(60)))
      << "the background work of " << name << " did not end";
  return answer;
}

Answer ApiHarness::call_bytes(const std::string& name) {
  shell::InvokeRequest request;
  request.command = name;
  // Same path as call(), but the body is raw bytes instead of text, for checking how a command
  // treats that kind of request.
  request.body = core::Bytes{1, 2, 3};
  Answer answer = call_with(registry, std::move(request));
  EXPECT_TRUE(context.wait_background_idle(std::chrono::seconds(60)))
      << "the background work of " << name << " did not end";
  return answer;
}

std::string error_json(core::AppErrorKind kind) {
  // Uses the same function as the real answers and passes no detail, so it fits errors that were
  // raised without one.
  return error_answer(core::AppError(kind));
}

}  // namespace halvo::api::test

namespace halvo::api::test {
std::string text_json(std::string_view text) {
  return text_answer(text);
}
}  // namespace halvo::api::test
