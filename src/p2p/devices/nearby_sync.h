// The nearby own-device sync started when one of the user's own devices connects over the LAN.
// Runs on the node strand.
#pragma once

#include "p2p/base/context.h"

namespace halvo::p2p {

// Not built yet: does nothing.
Task<void> start_nearby_own_device_sync(NodeContext& ctx, const PeerId& device);

}  // namespace halvo::p2p
