// The events of the mailbox protocol ("/halvo/mailbox/2.0.0", also "/halvo/webrtc-mailbox/1.0.0").
// The node only asks mailbox hosts: a drained list of items goes to handle_drained_mailbox_items,
// a put_ack settles the depositor waiting under its request id (accepted: the item's lifetime and
// the path "transit"; refused: the reply is dropped unanswered), and a failed request drops its
// waiter. An inbound request is never answered.
//
// Runs on the node strand.
#pragma once

#include "libp2p/request_response.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

Task<void> handle_mailbox_event(NodeContext& ctx, libp2p::RequestResponseEvent event);

}  // namespace halvo::p2p
