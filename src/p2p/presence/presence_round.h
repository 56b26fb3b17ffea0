// The presence round of the maintenance tick and the deep sleep of an idle node.
// Runs on the node strand.
#pragma once

#include "p2p/node/context.h"

namespace halvo::p2p {

// Each is not built yet and does nothing.
Task<void> publish_presence(NodeContext& ctx, bool force);
Task<void> probe_presence(NodeContext& ctx);
Task<void> https_presence_fallback(NodeContext& ctx);
Task<void> enter_deep_sleep(NodeContext& ctx);

// Not built yet: does nothing. Asks connected helpers for fresh routes to a peer.
Task<void> request_route_hints(NodeContext& ctx, const PeerId& peer);

}  // namespace halvo::p2p
