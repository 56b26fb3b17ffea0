// Direct messages on "/halvo/direct-message/1.0.0": SendDirectMessage and
// SendDirectMessageIfConnected, and the completion of a sent message by the peer's answer.
//
// SendDirectMessage sends at once over an open connection; otherwise it dials the peer's
// candidates (its stored and known routes with the command's extra addresses) and parks the
// message in the peer's direct-message queue until the connection is up. A second message for a
// peer that is being dialled joins that dial instead of starting another ("SendDirectMessage
// dial collided with in-flight dial; queued into pending_message_dials"). A peer without a
// candidate is answered "no_route" / "no_dialable_route" (route absent) and route hints about it
// are asked for; a dial the swarm refuses for another reason records every candidate's failure
// in the store and answers Internal with the dial error's text.
//
// SendDirectMessageIfConnected uses only an open connection and answers "no_route" /
// "no_existing_live_route" otherwise.
//
// A sent message waits in the direct-message in-flight table under its request id until the
// peer's answer (the DirectResponse's status, reason and transfer-control flag) or the outbound
// failure (a dial failure: PeerNotReachable; any other: Internal with its text) answers it.
//
// Runs on the node strand; the dial candidates are read from the store on the blocking pool.
#pragma once

#include <cstddef>
#include <string_view>

#include "libp2p/request_response.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

inline constexpr std::string_view kNoRouteStatus = "no_route";
inline constexpr std::string_view kNoDialableRoute = "no_dialable_route";
inline constexpr std::string_view kNoExistingLiveRoute = "no_existing_live_route";

Task<void> send_direct_message(NodeContext& ctx, SendDirectMessage command);
void send_direct_message_if_connected(NodeContext& ctx, SendDirectMessageIfConnected command);
// The open WebRTC session, else the existing connection (base/commands.h).
void send_over_open_route(NodeContext& ctx, SendOverOpenRoute command);

// A "direct_message" response or outbound failure of a message these arms sent: answers its
// asker. False for any other event (the inbound handler takes requests).
bool complete_direct_message(NodeContext& ctx, const libp2p::RequestResponseEvent& event);

// A new connection to `peer` is up while the older ones may be dead (a peer killed and started
// again keeps its id, and its old connection only times out): every message to the peer still
// waiting for its answer is sent again, over the newest connection, under a new request id. The
// peer stores a message once by its id and acknowledges a repeat, so nothing is stored twice;
// an answer that still comes for the old request id is ignored. Returns how many were resent.
std::size_t resend_direct_messages_in_flight(NodeContext& ctx, const PeerId& peer);

// The outcome a peer's answer bytes stand for; Internal when they are no DirectResponse.
[[nodiscard]] core::Result<DirectSendOutcome> direct_outcome_from_response(core::ByteView bytes);

}  // namespace halvo::p2p
