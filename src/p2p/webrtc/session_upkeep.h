// Upkeep of the WebRTC data sessions on the maintenance tick: pruning dead ones, and handing
// parked outbox rows to open ones.
// Runs on the node strand.
#pragma once

#include "p2p/node/context.h"

namespace halvo::p2p {

// Closes every session whose ICE failed or whose channel has not opened 390 s after its start,
// cools its peer down for 90 s and defers the sends queued for that peer; then deposits the
// cached own signals that are 20 s old once more (webrtc/signal_cache.h).
Task<void> prune_webrtc_sessions(NodeContext& ctx);
// Wakes the outbox rows of every peer with an open data channel, so that rows parked for the
// peer go out over the channel now.
Task<void> unpark_outbox_over_webrtc(NodeContext& ctx);

}  // namespace halvo::p2p
