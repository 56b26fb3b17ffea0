// The BridgeChttpDone arm: the outcome of one C-HTTP exchange with a bridge node is applied
// (bridge/bridge_chttp.h), and the frames a drain pulled are served in order as if the bridge
// had delivered them (their answers have no way back and are dropped).
//
// Runs on the node strand.
#pragma once

#include "p2p/base/context.h"

namespace halvo::p2p {

Task<void> bridge_chttp_done(NodeContext& ctx, BridgeChttpDone command);

}  // namespace halvo::p2p
