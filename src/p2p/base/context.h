// NodeContext: what the node's handlers may touch. The swarm task builds one per node and lends
// it, by reference, to the branch handlers of the run loop, one at a time on the node strand.
// Handlers reach another domain's state only through NodeState's tables or node commands.
//
// Blocking work (SQLite, fsync, large cryptography) never runs on the node strand: a handler
// awaits it on the blocking pool with on_blocking_pool() and resumes on the strand.
//
// Lifetime: every reference member outlives the context (the swarm task owns them or is handed
// them for its whole life).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_error.h"
#include "core/bounded_workers.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "libp2p/identity.h"
#include "libp2p/swarm.h"
#include "p2p/base/call_manager.h"
#include "p2p/base/clock_skew.h"
#include "p2p/base/commands.h"
#include "p2p/base/https_client.h"
#include "p2p/base/node_state.h"
#include "p2p/base/notification_quiet.h"
#include "p2p/base/pairing_slot.h"
#include "p2p/base/verified_descriptors.h"
#include "storage/identity.h"
#include "storage/key_gate.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

template <class T>
using Task = boost::asio::awaitable<T>;

class HelperHttpsWorkers;   // link/helper_https_workers.h
class MailboxHttpsWorkers;  // link/mailbox_https_workers.h

// What the node may read of the application's profile runtime. The application implements it
// over its runtime lock: each call takes the lock only to read one flag. An error means the
// lock is poisoned.
class ProfileRuntimeView {
 public:
  virtual ~ProfileRuntimeView() = default;
  // An unlocked session is present.
  [[nodiscard]] virtual core::Result<bool> unlocked() const = 0;
  // A voice call is current.
  [[nodiscard]] virtual core::Result<bool> in_call() const = 0;
  // A copy of the unlocked session (storage key and identity), taken under the lock and released
  // at once; none while locked. The inbound handlers need it to open and store messages.
  [[nodiscard]] virtual core::Result<std::optional<storage::UnlockedSession>> session() const {
    return std::optional<storage::UnlockedSession>{};
  }
  // The profile's current-call cell, which inbound call signals and the ring deadline change;
  // null when the application lends none (no call can then be started or answered here).
  [[nodiscard]] virtual std::shared_ptr<core::Guarded<std::optional<ActiveCall>>> call_slot()
      const {
    return nullptr;
  }
  // Runs `f` on the pairing slot under the runtime lock and releases it (f must not block); false
  // when the application lends no slot (no pairing can then be answered here).
  [[nodiscard]] virtual core::Result<bool> with_pairing_slot(
      const std::function<void(PairingSlot&)>& /*f*/) const {
    return false;
  }
  // The gate of the storage key (storage/key_gate.h): a step that seals or opens with the key
  // holds it from before it reads the session until its last write. Null: no gate (tests).
  [[nodiscard]] virtual std::shared_ptr<storage::KeyGate> key_gate() const { return nullptr; }
  // The notification quiet-until time the commands raise; null: notifications are never silent.
  [[nodiscard]] virtual std::shared_ptr<NotificationQuiet> notification_quiet() const {
    return nullptr;
  }
};

// One C-HTTP exchange with a bridge node at its known addresses: the request document in, the
// answer document out, within the limit. Blocking; called on the blocking pool.
using BridgeChttpCarrier = std::function<core::Result<core::Bytes>(
    const std::vector<Multiaddr>& addrs, const PeerId& bridge, core::ByteView body,
    std::chrono::milliseconds limit)>;

// Raises a UI event: its name and its JSON payload. Failures are the sink's to drop.
using UiEventSink = std::function<void(std::string_view event, std::string payload_json)>;

struct NodeContext {
  std::shared_ptr<libp2p::Swarm> swarm;
  NodeState& state;
  std::filesystem::path profile_dir;
  const core::Clock& clock;
  const libp2p::Keypair& identity;
  PeerId local_peer_id;
  std::shared_ptr<const ProfileRuntimeView> profile;  // null: no profile runtime (locked)
  UiEventSink ui_events;
  core::Sender<NodeCommand> commands;
  core::Sender<OutboxPeerWake> outbox_wakes;
  boost::asio::thread_pool& blocking_pool;
  ClockSkewStore& clock_skew;
  // The store connections that steps borrow (storage::borrow_db); null: each opens its own.
  storage::StorePool* stores = nullptr;
  // The client settings of signed HTTPS requests to helper nodes: the CA bundle to trust (the
  // system's when none) and the limits.
  HttpsSettings helper_https{};
  // The workers that carry those requests; started by the first request.
  std::shared_ptr<HelperHttpsWorkers> helper_https_workers{};
  // The workers that carry the node's mailbox requests over HTTPS; started by the first job.
  std::shared_ptr<MailboxHttpsWorkers> mailbox_https_workers{};
  // The thread kits those workers run on, owned by the node runtime, which joins them at stop;
  // null: the workers make a kit of their own.
  std::shared_ptr<core::BoundedWorkers> helper_https_kit{};
  std::shared_ptr<core::BoundedWorkers> mailbox_https_kit{};
  // The kit of the call steps that block (calls/call_workers.h), owned by the node runtime, which
  // joins it at stop; null: each job makes a kit of its own.
  std::shared_ptr<core::BoundedWorkers> calls_kit{};
  // The kit of the WebRTC steps that block (webrtc/data_route.h), owned by the node runtime,
  // which joins it at stop; null: the WebRTC route makes a kit of its own.
  std::shared_ptr<core::BoundedWorkers> webrtc_kit{};
  // The sender device descriptors whose signatures inbound messages already proved (shared with
  // the steps on the blocking pool).
  std::shared_ptr<VerifiedDescriptors> verified_descriptors =
      std::make_shared<VerifiedDescriptors>();
  // The one thread on which inbound attachment chunks are stored, one after another (the node
  // runtime owns it and ends it after the node, before the blocking pool); null: the chunks are
  // stored on the blocking pool.
  boost::asio::thread_pool* chunk_store = nullptr;
  // The C-HTTP road to realtime-bridge nodes; empty: the exchange at the endpoint the node's
  // addresses name (link/crypto_http.h).
  BridgeChttpCarrier bridge_chttp{};
};

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor (the
// node strand) with the result; an exception from `work` is rethrown there.
template <class Work>
auto on_blocking_pool(NodeContext& ctx, Work work) -> Task<decltype(work())> {
  using R = decltype(work());
  // Named locals, not temporaries: GCC 12 destroys the temporaries of a full-expression that
  // holds co_await twice.
  auto job = [work = std::move(work)]() mutable -> Task<R> { co_return work(); };
  auto running = boost::asio::co_spawn(ctx.blocking_pool.get_executor(), std::move(job),
                                       boost::asio::use_awaitable);
  co_return co_await std::move(running);
}

}  // namespace halvo::p2p
