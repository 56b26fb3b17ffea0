#include "p2p/node/swarm_task.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/version.h"
#include "p2p/base/bootstrap_addrs.h"
#include "p2p/base/published_tables.h"
#include "p2p/node/run_loop.h"
#include "p2p/node/swarm_assembly.h"
#include "p2p/relays/bootstrap_reconnect.h"
#include "storage/bootstrap_node_store.h"
#include "storage/db.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo::p2p::node::swarm_task"};
const core::Logger kPresenceLog{"halvo_messenger_lib::p2p::presence"};

Task<void> run_node(std::shared_ptr<libp2p::Swarm> swarm, SwarmTaskInputs inputs) {
  install_node_behaviours(*swarm);
  // The ports of the last run, so that the routes contacts stored for this node still lead here.
  auto read_ports = [dir = inputs.profile_dir]() -> Task<ListenPorts> {
    co_return read_listen_ports(dir);
  };
  auto reading_ports = boost::asio::co_spawn(inputs.blocking_pool->get_executor(),
                                             std::move(read_ports), boost::asio::use_awaitable);
  const ListenPorts kept = co_await std::move(reading_ports);
  const ListenPorts bound = open_node_listeners(*swarm, kept);
  if (bound != kept && (bound.tcp != 0 || bound.udp != 0)) {
    auto write_ports = [dir = inputs.profile_dir, bound]() -> Task<core::Result<void>> {
      co_return write_listen_ports(dir, bound);
    };
    auto writing_ports = boost::asio::co_spawn(inputs.blocking_pool->get_executor(),
                                               std::move(write_ports), boost::asio::use_awaitable);
    const core::Result<void> written = co_await std::move(writing_ports);
    if (!written)
      log_warn(kLog, "listen ports not kept", {{"err", written.error().message()}});
  }

  // The job and the awaited operation are named locals: GCC 12 destroys temporaries of a
  // full-expression that holds co_await twice.
  auto load = [dir = inputs.profile_dir, clock = inputs.clock]() -> Task<std::vector<PeerId>> {
    co_return load_bootstrap_peers(dir, *clock);
  };
  auto loading = boost::asio::co_spawn(inputs.blocking_pool->get_executor(), std::move(load),
                                       boost::asio::use_awaitable);
  std::vector<PeerId> bootstrap = co_await std::move(loading);
  auto load_mailboxes = [dir = inputs.profile_dir, clock = inputs.clock]() -> Task<HelperViews> {
    co_return load_helper_views(dir, *clock);
  };
  auto loading_mailboxes = boost::asio::co_spawn(
      inputs.blocking_pool->get_executor(), std::move(load_mailboxes), boost::asio::use_awaitable);
  const HelperViews helpers = co_await std::move(loading_mailboxes);
  const core::Clock* clock = inputs.clock;
  NodeState state(*clock, bootstrap, {}, std::move(inputs.published));
  for (const auto& peer : helpers.store_and_forward)
    state.helpers.note_mailbox_host(peer);
  for (const auto& peer : helpers.untrusted)
    state.helpers.note_untrusted(peer);

  NodeContext ctx{swarm,
                  state,
                  inputs.profile_dir,
                  *clock,
                  inputs.identity,
                  inputs.identity.peer_id(),
                  inputs.profile,
                  inputs.ui_events,
                  inputs.command_sender,
                  inputs.outbox_wakes,
                  *inputs.blocking_pool,
                  *inputs.clock_skew,
                  inputs.stores.get()};
  ctx.helper_https.ca_file = inputs.helper_ca_file;
  ctx.chunk_store = inputs.chunk_store;
  ctx.helper_https_kit = inputs.helper_https_kit;
  ctx.mailbox_https_kit = inputs.mailbox_https_kit;
  ctx.calls_kit = inputs.calls_kit;
  ctx.webrtc_kit = inputs.webrtc_kit;
  // The stored presence leases that are still live, so that contacts seen shortly before a
  // restart count as present at once.
  {
    auto hydrate = [dir = inputs.profile_dir, registry = state.published->presence, clock] {
      return hydrate_presence_leases(dir, *registry, clock->wall_now());
    };
    auto hydrating = boost::asio::co_spawn(
        inputs.blocking_pool->get_executor(),
        [hydrate]() -> Task<core::Result<std::size_t>> { co_return hydrate(); },
        boost::asio::use_awaitable);
    const auto hydrated = co_await std::move(hydrating);
    if (hydrated)
      log_debug(kPresenceLog, "persisted presence leases hydrated asynchronously",
                {{"lease_count", *hydrated}});
    else
      log_warn(kPresenceLog, "persisted presence lease hydration failed",
               {{"err", hydrated.error().message()}});
  }
  // The first tick of each timer is taken now, so no timer work happens during start-up.
  NodeTimers timers(clock->monotonic_now());
  auto loop = run_loop(ctx, std::move(inputs.commands), timers, inputs.steps);
  (void)co_await std::move(loop);
  swarm->close();
}

}  // namespace

std::vector<PeerId> load_bootstrap_peers(const std::filesystem::path& profile_dir,
                                         const core::Clock& clock) {
  std::vector<PeerId> peers;
  auto db = storage::open_db(profile_dir);
  if (!db)
    return peers;
  auto nodes = storage::list_usable_bootstrap_nodes(*db, clock);
  if (!nodes)
    return peers;
  for (const auto& node : *nodes) {
    if (auto peer = PeerId::parse(node.peer_id))
      peers.push_back(std::move(*peer));
  }
  return peers;
}

Task<void> swarm_task(boost::asio::io_context& io, SwarmTaskInputs inputs) {
  const PeerId local = inputs.identity.peer_id();
  stamp_transport_runtime(local);
  log_info(kLog, "starting libp2p swarm",
           {{"app_version", core::kVersion}, {"local_peer_id", local.to_string()}});
  auto built = build_direct_swarm(io, inputs.identity, *inputs.clock, inputs.blocking_pool,
                                  inputs.local_discovery, inputs.name_lookups);
  if (!built) {
    log_error(kLog, "failed to build libp2p swarm", {{"err", built.error().message()}});
    co_return;
  }
  std::shared_ptr<libp2p::Swarm> swarm = std::move(*built);
  const auto strand = swarm->executor();
  auto node = boost::asio::co_spawn(strand, run_node(std::move(swarm), std::move(inputs)),
                                    boost::asio::use_awaitable);
  co_await std::move(node);
}

}  // namespace halvo::p2p
