// Draining the store-and-forward mailboxes of the helper nodes.
// Runs on the node strand.
#pragma once

#include "p2p/node/context.h"

namespace halvo::p2p {

// Not built yet: does nothing. Without `include_messages` only the signal mailbox is drained;
// `urgent` skips the pacing (during a call).
Task<void> drain_mailboxes(NodeContext& ctx, bool include_messages, bool urgent);

}  // namespace halvo::p2p
