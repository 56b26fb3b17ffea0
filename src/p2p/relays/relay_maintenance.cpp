/*
 * Wraps the helper-node upkeep in coroutines that pass the node's state and a small set of swarm
 * operations to plain functions. An upkeep round first reads the stored bootstrap addresses on the
 * blocking pool, then picks relays from them and from the live state. The follow-ups to swarm
 * events change ctx.state directly and finish without suspending.
 */
#include "p2p/relays/relay_maintenance.h"

#include <vector>

#include "core/log.h"

#include "p2p/base/bootstrap_addrs.h"
#include "p2p/base/published_tables.h"
#include "p2p/relays/bootstrap_lanes.h"
#include "p2p/relays/bootstrap_reconnect.h"
#include "p2p/relays/relay_reservations.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// The three callables hold the swarm by reference, so the bundle must not outlive it; callers here
// build a new one for each call. The result of a close request is dropped on purpose.
RelaySwarmOps swarm_ops(libp2p::Swarm& swarm) {
  return RelaySwarmOps{[&swarm](libp2p::DialOpts opts) { return swarm.dial(std::move(opts)); },
                       [&swarm](const Multiaddr& addr) { return swarm.listen_on(addr); },
                       [&swarm](libp2p::ConnectionId id) { (void)swarm.close_connection(id); }};
}

}  // namespace

Task<void> maintain_relay_reservations(NodeContext& ctx, bool force, bool background_idle) {
  auto round = run_relay_reservation_upkeep(ctx, force, background_idle);
  (void)co_await std::move(round);
}

Task<std::uint64_t> run_relay_reservation_upkeep(NodeContext& ctx, bool force,
                                                 bool background_idle) {
  // A node found reachable from outside needs no reservation unless one is forced; an unknown
  // reachability (or a poisoned lock) does not hold reservations back.
  if (!force) {
    auto reachability = ctx.state.published->reachability.lock();
    if (reachability && **reachability == Reachability::Public)
      co_return 0;
  }
  // The directory is copied into the closure because the read runs away from the strand; only the
  // clock is reached through a pointer and has to outlive the read.
  auto read = [dir = ctx.profile_dir, clock = &ctx.clock] {
    return list_bootstrap_dial_targets(dir, std::nullopt, *clock);
  };
  auto reading = on_blocking_pool(ctx, std::move(read));
  const std::vector<BootstrapDialTarget> stored = co_await std::move(reading);
  // The state is first looked at for candidates here, after the await, so the round works on
  // connections and reservations as they stand once the read is done.
  co_return run_relay_reservation_round(ctx.state, swarm_ops(*ctx.swarm), stored, force,
                                        background_idle);
}

Task<void> reconnect_bootstrap_nodes(NodeContext& ctx) {
  co_await reconnect_bootstrap_nodes_now(ctx);
}

Task<void> start_kad_refresh(NodeContext& ctx) {
  // Refused while the routing table is empty (no DHT server learned yet); the next tick tries
  // again.
  auto started = ctx.swarm->kademlia().bootstrap();
  if (!started)
    log_debug(kLog, "kademlia refresh not started", {{"err", started.error().message()}});
  co_return;
}

Task<void> reserve_on_fresh_relay_connection(NodeContext& ctx, const PeerId& relay,
                                             const Multiaddr& base) {
  reserve_on_fresh_connection(ctx.state, swarm_ops(*ctx.swarm), relay, base);
  co_return;
}

Task<void> handle_relay_reservation_error(NodeContext& ctx, const PeerId& peer,
                                          const Multiaddr& addr, std::string_view error_debug) {
  drop_refused_circuit_route(ctx.state, peer, addr, error_debug);
  co_return;
}

Task<void> cool_bootstrap_dial_lane(NodeContext& ctx, const PeerId& peer, std::string_view lane,
                                    std::string_view reason) {
  // With no lane named, the failed-dial path has to find the lane itself.
  if (lane.empty())
    note_bootstrap_dial_failed(ctx.state, peer, lane, reason);
  else
    cool_bootstrap_dial_lane(ctx.state, peer, lane, reason);
  co_return;
}

}  // namespace halvo::p2p
