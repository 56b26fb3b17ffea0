// The outbox worker as the node runtime runs it: the worker's drains read the profile's
// unlocked session (none while locked: the drain does nothing) and the store, its attempts walk
// the route ladder through the node's command channel, and its outcomes raise their UI events
// through the node's sink.
//
// Lifetime and threads: the runtime starts it just before the swarm task on a thread of its own
// (OutboxWorkerThread, one io_context run by one thread) and ends it after the swarm task has
// returned, before the node's io_context stops, so it lives exactly as long as the node. The
// worker's own store steps (the collection of a drain's jobs, the rows it wakes, the outcome
// writes) run in place on that thread: nothing else runs there, so no network read and no node
// step waits behind them, and a message's collection costs no trip to the blocking pool and
// back. Its waits for the node's answers sleep on that thread until the answer wakes them
// (ladder_links.h). `blocking_pool` (the attachment chunk streams, and the store steps of
// hooks made without a thread of their own) must outlive the worker.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/channel.h"
#include "core/clock.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "p2p/base/published_tables.h"
#include "p2p/delivery/outbox_worker.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

struct NodeOutboxWorkerInputs {
  std::filesystem::path profile_dir;
  std::shared_ptr<const ProfileRuntimeView> profile;  // null: never unlocked
  UiEventSink ui_events;
  core::Sender<NodeCommand> commands;
  PeerId local_peer;
  const core::Clock* clock = &core::SystemClock::instance();
  boost::asio::thread_pool* blocking_pool = nullptr;
  // The node's listen addresses, copied at the start of each job collection; none: the jobs
  // carry no own addresses.
  std::shared_ptr<ListenAddressSet> listen_addresses;
  // Where the attachment chunk streams run (each on a strand of its own); none: the node's
  // io_context when spawned by spawn_node_outbox_worker, no streams for bare hooks.
  std::optional<boost::asio::any_io_executor> stream_executor{};
  // The node's store connections, for the ladder's store steps and the route-hint pass; none:
  // each opens its own.
  std::shared_ptr<storage::StorePool> stores{};
  // The node's published tables, for the ladder's LAN question; none: no LAN route is seen.
  std::shared_ptr<const NodePublishedTables> published{};
  // Whether the worker's store steps run in place on the worker's executor (a thread that
  // nothing else shares) instead of on `blocking_pool`.
  bool store_steps_in_place = false;
};

// The worker's links to the store and the node.
[[nodiscard]] OutboxWorkerHooks node_outbox_worker_hooks(const NodeOutboxWorkerInputs& inputs);

// The worker's own thread ("halvo-outbox"): start() spawns the worker on a one-thread context
// and runs it; stop() stops the context and joins the thread (a store step in progress ends
// first). The worker's frames go with this object, which the runtime destroys before the node's
// io_context, where the chunk streams run. The destructor stops.
//
// Thread rules: start() and stop() from the runtime's thread, once each.
class OutboxWorkerThread {
 public:
  OutboxWorkerThread() = default;
  ~OutboxWorkerThread();
  OutboxWorkerThread(const OutboxWorkerThread&) = delete;
  OutboxWorkerThread& operator=(const OutboxWorkerThread&) = delete;

  // `io` is the node's io_context: the chunk streams run there unless `inputs` names another
  // executor. The worker runs until every wake sender is gone or stop().
  void start(boost::asio::io_context& io, NodeOutboxWorkerInputs inputs,
             core::Receiver<OutboxPeerWake> wakes);
  void stop();

 private:
  boost::asio::io_context context_{1};
  std::thread thread_;
};

}  // namespace halvo::p2p
