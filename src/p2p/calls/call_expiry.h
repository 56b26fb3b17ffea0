// Expiry of voice calls that were never answered.
// Runs on the node strand.
#pragma once

#include "p2p/node/context.h"

namespace halvo::p2p {

// Not built yet: does nothing.
Task<void> sweep_expired_calls(NodeContext& ctx);

// Not built yet: does nothing. Deposits a missed-call notice through the mailbox for a call
// signal whose dial failed (once per call).
Task<void> send_missed_call_notice(NodeContext& ctx, const PeerId& peer, NodeEntry& signal);

}  // namespace halvo::p2p
