// The inbound rate limit of senders that are not verified contacts: per peer, at most 60
// envelopes in a window of 60 s; and for all such senders together at most 600 in a window of
// 60 s. The per-peer table holds at most kMaxPeers peers and drops the window written longest
// ago when full; a dropped peer starts afresh, which the shared window keeps from paying off.
// Refused envelopes count in neither window.
//
// Runs on the node strand (the windows live in NodeState).
#pragma once

#include <chrono>
#include <cstdint>

#include "p2p/node/node_state.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kInboundRateWindow{60};
inline constexpr std::uint32_t kInboundPerPeerLimit = 60;
inline constexpr std::uint32_t kInboundUnverifiedTotalLimit = 600;

// True when one more envelope from `peer` may be processed at `now` (and counts it).
[[nodiscard]] bool admit_inbound_from_peer(NodeState& state, const PeerId& peer, Instant now);

}  // namespace halvo::p2p
