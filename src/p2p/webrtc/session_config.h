// How the peer connection of a data session is set up, by the side the node takes in it, and the
// text its ICE log lines name its TURN nodes by.
//
// The answering side keeps checking ICE for 205 s after the connection turned "disconnected"
// before it reports "failed": the offerer opens a new session when its own ends, the answerer
// cannot, so a short outage on the answering side must not end a channel that would come back.
// The offering side keeps the stack's default.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "address/peer_id.h"
#include "p2p/base/ice_servers.h"
#include "p2p/webrtc/data_route.h"
#include "webrtc/peer_connection.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kAnswererIceFailedTimeout{205};

// The configuration of a session's connection: the ICE servers in their order, and the failed
// time-out of the role.
[[nodiscard]] webrtc::PeerConnectionConfig data_session_config(
    SessionRole role, const std::vector<IceServerEntry>& ice_servers);

// The TURN nodes of a session as its ICE log lines show them (field "configured_relays"): their
// peer ids joined by "," without blanks, empty without any.
[[nodiscard]] std::string configured_relays_text(const std::vector<PeerId>& turn_peers);

}  // namespace halvo::p2p
