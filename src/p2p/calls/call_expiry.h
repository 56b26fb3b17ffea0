// Expiry of voice calls that were never answered.
// Runs on the node strand.
#pragma once

#include "p2p/node/context.h"

namespace halvo::p2p {

// Not built yet: does nothing.
Task<void> sweep_expired_calls(NodeContext& ctx);

}  // namespace halvo::p2p
