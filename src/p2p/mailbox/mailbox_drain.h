// Draining the store-and-forward mailboxes of the helper nodes: a get request for the message
// class to the first mailbox host that is connected, carrying the ids of the items processed
// since the last drain so that the host may delete them. The answer comes back as a mailbox
// event (handlers/mailbox_events.h). The signal class belongs to the WebRTC sessions and is not
// drained here.
//
// Runs on the node strand.
#pragma once

#include "p2p/node/context.h"

namespace halvo::p2p {

// Without `include_messages` nothing is drained; `urgent` (during a call) is the signal class's
// and changes nothing for messages. Skipped during a background-idle round whose timer runs.
Task<void> drain_mailboxes(NodeContext& ctx, bool include_messages, bool urgent);

}  // namespace halvo::p2p
