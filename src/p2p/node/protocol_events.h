// The node's own request-response protocols: inbound requests, responses and failures, routed
// to the handler of their protocol.
// Runs on the node strand.
#pragma once

#include "libp2p/request_response.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

// handle_protocol_event answers the dispatcher's dial-on-demand requests with their responses
// and failures, settles at once the inbound requests of the protocols this node does not serve
// (handlers/unserved_requests.h), and routes every other event by its protocol
// (base/own_members.h, one arm per own protocol) to that protocol's handler. An unknown member
// is ignored.
Task<void> handle_protocol_event(NodeContext& ctx, libp2p::RequestResponseEvent event);

// A response or outbound failure of a request this node sent: of a direct message
// (complete_direct_message) or of one of the lane requests (complete_lane_request). False when
// the event is neither, so the protocol's own handler takes it.
bool complete_protocol_request(NodeContext& ctx, const libp2p::RequestResponseEvent& event);

}  // namespace halvo::p2p
