// Recovery of the realtime-bridge registrations.
// Runs on the node strand.
#pragma once

#include "p2p/base/context.h"

namespace halvo::p2p {

// Not built yet: does nothing.
Task<void> recover_realtime_bridge(NodeContext& ctx);

// Follow-ups of the swarm-event handling; each is not built yet and does nothing.
// Registers with an identified bridge node (profile unlocked, no live registration).
Task<void> register_with_bridge(NodeContext& ctx, const PeerId& bridge);
// A bridge node with a live registration went away: find another.
Task<void> recover_bridge_after_disconnect(NodeContext& ctx, const PeerId& bridge);

}  // namespace halvo::p2p
