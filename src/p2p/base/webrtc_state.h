// The WebRTC domain's tables (webrtc/): the data route and its sessions, the session tables the
// busy checks count, the tables shared with the WebRTC tasks, the TURN route health and the TURN
// probes. Plain members of NodeState, touched only on the node strand; the shared tables carry
// their own lock (held only for one lookup or update).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/guarded.h"
#include "p2p/base/bounded.h"
#include "p2p/base/node_tables.h"
#include "turn/route_health.h"

namespace halvo::p2p {

class WebRtcRoute;

// A WebRTC table shared with the WebRTC tasks, behind its own lock.
using SharedSessionTable = core::Guarded<EntryTable<std::string>>;

struct WebRtcState {
  WebRtcState();

  // Whether no WebRTC mailbox request is in flight and the session tables, the shared ones among
  // them, hold nothing. A shared table whose lock is poisoned counts as empty.
  [[nodiscard]] bool idle() const;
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

  EntryTable<Id16, Id16Hash> sessions{kMaxSessions};
  EntryTable<Id16, Id16Hash> session_signals{kMaxSessions};
  std::shared_ptr<SharedSessionTable> shared_sessions;
  std::shared_ptr<SharedSessionTable> shared_pending;
  PeerSet offers_queued_peers{kMaxPeers};
  BoundedMap<Id16, std::uint8_t, Id16Hash> pending_session_ids{kMaxSessions};
  PeerMap<std::uint8_t> peer_state{kMaxPeers};
  InFlight mailbox_requests_in_flight{kMaxInFlight};
  // How each TURN node did for calls and data sessions with each peer, and each peer's rotation
  // cursor over the TURN nodes (calls/call_ice_servers.h, webrtc/data_sessions.h).
  turn::TurnRouteHealth turn_route_health;
  // The TURN nodes whose relay probe has started (webrtc/turn_requests.h): one probe per node.
  PeerSet turn_probes_started{kMaxPeers};
  // The data sessions and their tables (webrtc/data_route.h); made on first use.
  std::shared_ptr<WebRtcRoute> route;
};

}  // namespace halvo::p2p
