// The node handle P2pRuntime and the node runtime that it fronts.
//
// start_node_runtime loads (or creates) the profile's identity on the calling thread, then
// starts the node thread: an io_context run by two worker threads and a small blocking pool,
// on which the swarm task runs until it ends. The handle is returned at once; commands posted
// before the run loop starts wait in the channel.
//
// The rest of the program reaches the node only through the handle: it posts NodeCommand
// values, and an operation that needs an answer waits on a one-shot reply with its limit. A
// closed channel, a dropped reply or a missed limit is PeerNotReachable. The waiting operations
// block their calling thread; never call them on the node's own threads.
//
// A stored identity key that cannot be read refuses the start: the handle then belongs to a
// node that never ran (stopped at once, every command PeerNotReachable), so the profile keeps
// its identity for the next start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/channel.h"
#include "core/clock.h"
#include "libp2p/mdns_service.h"
#include "p2p/node/clock_skew.h"
#include "p2p/node/commands.h"
#include "p2p/node/context.h"
#include "p2p/node/steps.h"

namespace halvo::p2p {

// How long each waiting operation waits for the node's answer.
struct ReplyLimits {
  std::chrono::milliseconds dial_address{6000};
  std::chrono::milliseconds refresh_relay_reservations{10000};
};

// Set once by the node thread, as its last act (after its runtime is gone).
class StoppedFlag {
 public:
  void set();
  [[nodiscard]] bool is_set() const noexcept { return value_.load(); }
  // True when set within `limit` (returns as soon as it is set).
  [[nodiscard]] bool wait_for(std::chrono::milliseconds limit);

 private:
  std::atomic<bool> value_{false};
  std::mutex mutex_;  // pairs with changed_; value_ is written under it
  std::condition_variable changed_;
};

struct NodeRuntimeOptions {
  std::filesystem::path profile_dir;
  std::shared_ptr<const ProfileRuntimeView> profile;
  UiEventSink ui_events;
  // The node's time; must outlive the node thread.
  const core::Clock* clock = &core::SystemClock::instance();
  ClockSkewStore* clock_skew = &ClockSkewStore::process();
  NodeSteps steps = NodeSteps::defaults();
  ReplyLimits limits;
  // Local discovery over mDNS on the link. Off when absent: the program turns it on
  // (app::p2p_node_starter's caller); tests leave it off unless they run in namespaces of
  // their own, so that nothing they start multicasts on the host's network.
  std::optional<libp2p::MdnsConfig> local_discovery;
};

class P2pRuntime {
 public:
  // `clock` (monotonic time of the back-off throttle) outlives the handle.
  P2pRuntime(std::filesystem::path location, std::optional<PeerId> local_peer_id,
             core::Sender<NodeCommand> commands, core::Sender<OutboxPeerWake> outbox_wakes,
             std::shared_ptr<StoppedFlag> stopped, ReplyLimits limits,
             const core::Clock& clock = core::SystemClock::instance());
  P2pRuntime(const P2pRuntime&) = delete;
  P2pRuntime& operator=(const P2pRuntime&) = delete;

  [[nodiscard]] const std::filesystem::path& location() const noexcept { return location_; }
  // None when the node was refused its identity and never started.
  [[nodiscard]] const std::optional<PeerId>& local_peer_id() const noexcept {
    return local_peer_id_;
  }

  // Queues a command; false when the node has ended.
  bool post(NodeCommand command) const { return commands_.send(std::move(command)); }
  // ---- outbox wakes ----
  // Wakes the outbox worker for a peer id text; a text that is not a peer id is dropped, a
  // closed channel is logged.
  void queue_outbox_peer_wake(std::string_view peer_id) const;
  // Wakes every member of the chat that is not blocked. Fails only on the store.
  [[nodiscard]] core::Result<void> wake_outbox_for_chat(std::string_view chat_id) const;
  // One wake per peer with a pending or sent row; every failure is silent.
  void wake_pending_outbox() const;
  // Makes pending rows with no or a short (at most 300 s) back-off due at once, at most once
  // every 5 s (the first call after a start always runs). True when it ran the update.
  bool reset_outbox_backoff();

  // Dials a multiaddr text; waits at most 6 s.
  [[nodiscard]] core::Result<void> dial_address(std::string address) const;
  // Asks for a presence probe of the peer without waiting; a text that is not a peer id or a
  // node that has ended is PeerNotReachable.
  [[nodiscard]] core::Result<void> refresh_presence(std::string_view peer_id) const;
  // Renews the relay reservations; waits at most 10 s.
  [[nodiscard]] core::Result<void> refresh_relay_reservations() const;

  // Asks the node to end and waits at most `limit` for its thread to finish; true when it did.
  // Never forces the node: one that misses the limit ends when it reaches the command.
  [[nodiscard]] bool stop(std::chrono::milliseconds limit) const;
  [[nodiscard]] bool stopped() const noexcept { return stopped_->is_set(); }

 private:
  std::filesystem::path location_;
  std::optional<PeerId> local_peer_id_;
  core::Sender<NodeCommand> commands_;
  core::Sender<OutboxPeerWake> outbox_wakes_;
  std::shared_ptr<StoppedFlag> stopped_;
  ReplyLimits limits_;
  const core::Clock* clock_;
  std::mutex backoff_mutex_;                   // guards last_backoff_reset_
  std::optional<Instant> last_backoff_reset_;  // none: no reset since the start
};

// Starts the node of a profile folder and returns its handle at once (blocking only for the
// identity file).
[[nodiscard]] std::shared_ptr<P2pRuntime> start_node_runtime(NodeRuntimeOptions options);

}  // namespace halvo::p2p
