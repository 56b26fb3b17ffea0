// The outbox worker as the node runtime runs it: the worker's drains read the profile's
// unlocked session (none while locked: the drain does nothing) and the store, its attempts walk
// the route ladder through the node's command channel, and its outcomes raise their UI events
// through the node's sink.
//
// Lifetime: the runtime spawns it just before the swarm task on a strand of the node's
// io_context and ends it with that context (after the swarm task has returned), so it lives
// exactly as long as the node. `blocking_pool` must outlive the io_context's run. Its waits for
// the node's answers sleep on the strand until the answer wakes them (ladder_links.h).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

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
};

// The worker's links to the store and the node.
[[nodiscard]] OutboxWorkerHooks node_outbox_worker_hooks(const NodeOutboxWorkerInputs& inputs);

// Spawns the worker on its own strand of `io`; it runs until every wake sender is gone or the
// context ends.
void spawn_node_outbox_worker(boost::asio::io_context& io, NodeOutboxWorkerInputs inputs,
                              core::Receiver<OutboxPeerWake> wakes);

}  // namespace halvo::p2p
