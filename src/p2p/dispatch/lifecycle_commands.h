// The lifecycle and reconnect arms: SetBackgrounded, ReconnectAndRecoverBridge
// and RecoverBridge. The platform idle-round alarm has no sender on this platform and the
// route-hint request comes with signed presence, so neither is a command yet.
// Runs on the node strand.
#pragma once

#include "p2p/dispatch/node_commands.h"

namespace halvo::p2p {

// Stores the flag (logging "app lifecycle background state updated" when it changes). On the
// return from the background: a new network epoch with the per-network tables cleared, the
// presence publish stamp, the bootstrap lane cool-downs and the last reconnect kick forgotten,
// the bootstrap nodes reconnected and, with an unlocked profile, the realtime bridge recovered.
Task<void> set_backgrounded(NodeContext& ctx, const DispatchSteps& steps, bool backgrounded);
// Reconnects the bootstrap nodes, then recovers the bridge when unlocked.
Task<void> reconnect_and_recover_bridge(NodeContext& ctx, const DispatchSteps& steps);
// Recovers the bridge when the profile is unlocked, then, the first time in this run, dials the
// verified contacts (return_dials.h); a locked profile or a poisoned runtime lock does nothing.
Task<void> recover_bridge_if_unlocked(NodeContext& ctx, const DispatchSteps& steps);

}  // namespace halvo::p2p
