// The nearby own-device sync: when one of the user's own devices connects over the LAN and the
// profile keeps its devices in step by themselves (the setting device_sync_mode "nearby"), one
// device-sync exchange runs with it (devices/device_sync_exchange.h), at most once in ten minutes
// per device. Nothing runs while the profile is locked, for a peer that is no active device of
// the account, or with the setting "manual".
//
// The checks run on the node strand with their store read on the blocking pool; the exchange
// itself runs on the blocking pool without holding up the connection's handling, and reaches
// the device through the node's command channel. Its outcome is logged ("nearby auto sync
// finished" with the counts, or "nearby auto sync failed"); "inbox-changed" is raised when a
// pulled event was applied.
#pragma once

#include <chrono>

#include "p2p/base/context.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kNearbySyncPause{600};

// Called for a fresh connection of `device` that runs over the LAN.
Task<void> start_nearby_own_device_sync(NodeContext& ctx, const PeerId& device);

}  // namespace halvo::p2p
