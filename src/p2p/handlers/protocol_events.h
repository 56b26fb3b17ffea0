// The node's own request-response protocols: inbound requests, responses and failures, routed
// to the handler of their protocol; and the avatar and profile-card exchange with a verified
// contact on a fresh connection.
// Runs on the node strand.
#pragma once

#include "libp2p/request_response.h"
#include "p2p/node/context.h"

namespace halvo::p2p {

// handle_protocol_event completes the dispatcher's dial-on-demand requests and the file-chunk
// sends with their responses and failures, and hands every other inbound request to the handler
// of its protocol: file transfer, direct messages, the catalogue exchange, read receipts,
// presence, route queries, WebRTC signals, the mailbox, chat restore and call signals. The
// requests of the protocols this node does not serve are settled at once
// (handlers/unserved_requests.h).
// exchange_profile_on_connection is not built yet and does nothing.
Task<void> handle_protocol_event(NodeContext& ctx, libp2p::RequestResponseEvent event);
Task<void> exchange_profile_on_connection(NodeContext& ctx, const PeerId& contact);

}  // namespace halvo::p2p
