// The lifecycle and reconnect arms: SetBackgrounded, ReconnectAndRecoverBridge, WayOutRestored,
// RecoverBridge and IdleRoundAlarm (a platform round alarm; nothing on this platform posts it).
// Runs on the node strand.
#pragma once

#include "p2p/dispatch/dispatch_steps.h"

namespace halvo::p2p {

// Stores the flag (logging "app lifecycle background state updated" when it changes). On the
// return from the background: a new network epoch with the per-network tables cleared, the
// presence publish stamp, the bootstrap lane cool-downs and the last reconnect kick forgotten,
// the bootstrap nodes reconnected and, with an unlocked profile, the realtime bridge recovered.
Task<void> set_backgrounded(NodeContext& ctx, const DispatchSteps& steps, bool backgrounded);
// Reconnects the bootstrap nodes, then recovers the bridge when unlocked.
Task<void> reconnect_and_recover_bridge(NodeContext& ctx, const DispatchSteps& steps);
// The way out works again: the lane cool-downs are forgotten, the bootstrap nodes reconnected
// and the bridge recovered when unlocked; the waiting rows go at once when that reconnect has
// settled already, else when it settles (relays/way_out_return.h).
Task<void> restore_way_out(NodeContext& ctx, const DispatchSteps& steps);
// Recovers the bridge when the profile is unlocked, then, the first time in this run, dials the
// verified contacts (return_dials.h); a locked profile or a poisoned runtime lock does nothing.
Task<void> recover_bridge_if_unlocked(NodeContext& ctx, const DispatchSteps& steps);
// Only in the background: forgets the current idle round and opens a new one now, and
// reconnects the bootstrap nodes when no uplink is up. In the foreground it does nothing.
Task<void> open_idle_round_on_alarm(NodeContext& ctx, const DispatchSteps& steps);

}  // namespace halvo::p2p
