// Upkeep of the WebRTC data sessions: pruning dead ones, and handing parked outbox rows to
// open ones.
// Runs on the node strand.
#pragma once

#include "p2p/node/context.h"

namespace halvo::p2p {

// Each is not built yet and does nothing.
Task<void> prune_webrtc_sessions(NodeContext& ctx);
Task<void> unpark_outbox_over_webrtc(NodeContext& ctx);

}  // namespace halvo::p2p
