// Inbound requests of the own protocols this node installs but does not serve: it issues no TURN
// credentials. Each such request is settled at once, so that the asker learns the outcome now
// instead of waiting out the protocol's time-out. Runs on the node strand.
#pragma once

#include <string_view>

#include "libp2p/request_response.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

// The refusal a TURN credentials request gets from this node, whoever asks.
inline constexpr std::string_view kTurnCredentialsNotIssued =
    "client_does_not_issue_turn_credentials";

// Settles an inbound request of one of those protocols: a TURN credentials request is answered
// with the refusal above; a request of the others is given up unanswered (the asker sees its
// stream end). An inbound failure of them is logged. False when the event is no inbound request
// or failure of those protocols, which then goes to its own handler.
bool settle_unserved_request(NodeContext& ctx, const libp2p::RequestResponseEvent& event);

}  // namespace halvo::p2p
