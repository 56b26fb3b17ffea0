// The node's side of call expiry and of missed-call notices for parked signals.
// Runs on the node strand.
#pragma once

#include "p2p/base/context.h"

namespace halvo::p2p {

// Ends the profile's current call when it has rung unanswered for 90 s or more (see
// inbound_call_signals.h); the work runs on the blocking pool. Nothing without a call cell.
Task<void> sweep_expired_calls(NodeContext& ctx);

// A parked call signal whose dial failed: an offer that did not also go to the callee's mailbox
// leaves a missed-call notice (once per call). Entries of other kinds are passed over.
Task<void> send_missed_call_notice(NodeContext& ctx, const PeerId& peer, NodeEntry& signal);

}  // namespace halvo::p2p
