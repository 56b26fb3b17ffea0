// The node's swarm task: builds the swarm on the direct stack, opens its listeners, loads the
// stored helper nodes, creates the node state and the five timers, and runs the run loop until
// a Shutdown command or the end of the command channel; then closes the swarm.
//
// Threading: start it on the node runtime's io_context; it moves itself onto the swarm's
// strand once the swarm exists. Store reads at start run on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/channel.h"
#include "core/clock.h"
#include "libp2p/identity.h"
#include "libp2p/mdns_service.h"
#include "p2p/base/clock_skew.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "p2p/node/steps.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

struct SwarmTaskInputs {
  std::filesystem::path profile_dir;
  libp2p::Keypair identity;
  core::Receiver<NodeCommand> commands;
  core::Sender<NodeCommand> command_sender;  // for steps that post results back
  core::Sender<OutboxPeerWake> outbox_wakes;
  std::shared_ptr<const ProfileRuntimeView> profile;
  UiEventSink ui_events;
  const core::Clock* clock;
  boost::asio::thread_pool* blocking_pool;
  ClockSkewStore* clock_skew;
  NodeSteps steps;
  std::optional<libp2p::MdnsConfig> local_discovery;  // mDNS on the link; off when absent
  // The tables the node handle reads; fresh ones when none are given.
  std::shared_ptr<NodePublishedTables> published;
  // The store connections the node's steps borrow (shared with the node handle); none: each
  // step opens its own.
  std::shared_ptr<storage::StorePool> stores;
  // The CA bundle that signed HTTPS requests to helper nodes trust; none: the system's.
  std::optional<std::filesystem::path> helper_ca_file{};
  // The one thread that stores inbound attachment chunks; none: they are stored on the
  // blocking pool.
  boost::asio::thread_pool* chunk_store = nullptr;
  // The threads that resolve the DNS names of dialled addresses; none: the blocking pool.
  boost::asio::thread_pool* name_lookups = nullptr;
  // The kits of the helper and mailbox HTTPS requests, which the runtime joins at stop; none:
  // the workers make their own.
  std::shared_ptr<core::BoundedWorkers> helper_https_kit{};
  std::shared_ptr<core::BoundedWorkers> mailbox_https_kit{};
  // The kit of the call steps that block, which the runtime joins at stop; none: each job makes
  // its own.
  std::shared_ptr<core::BoundedWorkers> calls_kit{};
  // The kit of the WebRTC steps that block, which the runtime joins at stop; none: the WebRTC
  // route makes its own.
  std::shared_ptr<core::BoundedWorkers> webrtc_kit{};
};

// Completes when the node has ended: the swarm could not be built ("failed to build libp2p
// swarm"), the Shutdown command came, or every command sender is gone.
Task<void> swarm_task(boost::asio::io_context& io, SwarmTaskInputs inputs);

// The peer ids of the stored helper nodes the node may use; empty when the store cannot be
// read. Blocks on the database.
[[nodiscard]] std::vector<PeerId> load_bootstrap_peers(const std::filesystem::path& profile_dir,
                                                       const core::Clock& clock);

}  // namespace halvo::p2p
