// The WebRTC domain's tables (webrtc/): the data route, the TURN route health and the TURN
// probes, and what the route lends the node's busy checks and its network epochs. Plain members
// of NodeState, touched only on the node strand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "p2p/base/node_tables.h"
#include "turn/route_health.h"

namespace halvo::p2p {

class WebRtcRoute;

// What the data route (webrtc/data_route.h), a layer above this one, lends the state when it is
// made: its own tables are the only ones, and the node's checks reach them through these.
struct WebRtcRouteHooks {
  // Own signals sent to a peer or deposited in a mailbox whose answer has not come.
  std::function<bool()> signals_in_flight;
  // Anything of the route under way: a session (open or opening), a session waiting for its
  // TURN credentials, an answer waiting for them, queued sends, own signals in flight or not
  // taken yet.
  std::function<bool()> busy;
  // A new network epoch: the route forgets its open cool-downs and open-attempt budgets.
  std::function<void()> start_epoch;
};

struct WebRtcState {
  // Whether nothing of the route is under way; true while no route was made.
  [[nodiscard]] bool idle() const { return !route_hooks.busy || !route_hooks.busy(); }
  // Whether own signals wait for their answer; false while no route was made.
  [[nodiscard]] bool signals_in_flight() const {
    return route_hooks.signals_in_flight && route_hooks.signals_in_flight();
  }
  // A new network epoch: the route's per-epoch tables and the TURN route health are forgotten.
  void start_network_epoch();
  // Forgets the TURN route health and cursors and the set of TURN nodes already probed.
  void forget_turn_routes();
  // How each TURN node did with each peer, and the peers' rotation cursors, to read.
  [[nodiscard]] const turn::TurnRouteHealth& turn_routes() const { return turn_route_health; }
  // A call or session with `peer` through the TURN node ended with `outcome` in the network
  // epoch `epoch`; the node's record as it now is.
  turn::TurnHealth record_turn_outcome(const address::PeerId& peer, const address::PeerId& node,
                                       turn::WebRtcTurnOutcome outcome, std::uint64_t epoch) {
    return turn_route_health.record(peer, node, outcome, epoch);
  }
  // `attempted` TURN nodes were offered to `peer`: its rotation cursor moves on.
  turn::CursorStep rotate_turn_cursor(const address::PeerId& peer, std::uint64_t attempted) {
    return turn_route_health.advance_cursor(peer, attempted);
  }

  // How each TURN node did for calls and data sessions with each peer, and each peer's rotation
  // cursor over the TURN nodes (calls/call_ice_servers.h, webrtc/data_sessions.h).
  turn::TurnRouteHealth turn_route_health;
  // The TURN nodes whose relay probe has started (webrtc/turn_requests.h): one probe per node.
  PeerSet turn_probes_started{kMaxPeers};
  // The data sessions and their tables (webrtc/data_route.h); made on first use.
  std::shared_ptr<WebRtcRoute> route;
  // Set with the route (webrtc_route); empty until then.
  WebRtcRouteHooks route_hooks;
};

}  // namespace halvo::p2p
