// Recovery of the realtime-bridge registrations.
// Runs on the node strand.
#pragma once

#include "p2p/node/context.h"

namespace halvo::p2p {

// Not built yet: does nothing.
Task<void> recover_realtime_bridge(NodeContext& ctx);

}  // namespace halvo::p2p
