/*
 * Decides whether losing the degraded bridge node would leave this node without a usable
 * registration, and if so starts one more. It makes two passes over the bridge tables: the first
 * collects registrations that can carry frames now, the second collects known nodes with a
 * connection or a C-HTTP road. The second pass runs only when the first shows that a standby is
 * due.
 */
#include "p2p/bridge/bridge_standby.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "p2p/base/peer_selection.h"
#include "p2p/bridge/bridge_chttp.h"
#include "p2p/bridge/bridge_recovery.h"
#include "p2p/delivery/ladder_steps.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

}  // namespace

void warm_standby_bridge(NodeContext& ctx, const PeerId& degraded) {
  const auto& tables = ctx.state.bridge;
  const auto now = ctx.clock.wall_now();
  std::vector<PeerId> live;
  // A registration kept for a bridge node that lost its connection carries nothing until the
  // node is back, so it is no standby.
  for (const auto& [bridge, registration] : tables.registrations) {
    if (registration.active && registration.expires_at > now &&
        (ctx.swarm->is_connected(bridge) || has_bridge_chttp_road(ctx, bridge))) {
      live.push_back(bridge);
    }
  }
  // The size test comes first because front() on an empty list is undefined. With A and B live and
  // A degraded the size is 2, so nothing starts.
  if (live.size() != 1 || live.front() != degraded || !tables.pending_registrations.empty() ||
      !tables.chttp_registrations.empty()) {
    return;
  }
  PeerIdSet reachable;
  ctx.state.bridge.nodes.for_each([&](const PeerId& bridge) {
    if (ctx.swarm->is_connected(bridge) || has_bridge_chttp_road(ctx, bridge)) {
      reachable.insert(bridge);
    }
  });
  auto candidates = standby_bridge_candidates(ctx.state, reachable, degraded);
  if (candidates.empty()) {
    return;
  }
  // ranges::min needs a non-empty range, so the return above must stay ahead of it.
  const auto standby = std::ranges::min(
      candidates, [](const PeerId& a, const PeerId& b) { return a.to_string() < b.to_string(); });
  core::log_info(
      kLog, "realtime bridge primary degraded; warming standby registration",
      {{"degraded_node", short_peer_id(degraded)}, {"standby_node", short_peer_id(standby)}});
  register_realtime_bridge(ctx, standby);
}

}  // namespace halvo::p2p
