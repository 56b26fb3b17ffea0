// "/halvo/webrtc-signal/1.0.0": the signals with which peers open and end data sessions.
//
// An inbound signal is taken only when its signature verifies, the profile is unlocked, and the
// sending peer (as the connection authenticated it) is the verified contact's own peer or an
// active device of that account; it is then judged by (sender, session), never by session id
// alone: a signal repeated for that pair changes nothing (a repeated offer gets the answer that
// was already sent), an offer for a pair first seen 90 s or more ago is refused "stale_signal",
// and an answer, close, reject or busy acts only on a session of that same peer.
//
// Answers to this node's own offers (the answer travels back inside the response) and signals
// drained from a mailbox are applied through the same checks. A request for an own signal that
// fails while the signal waits in a mailbox (the peer could not be dialled) keeps the session:
// the peer may drain it later. Runs on the node strand; the store check runs on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "libp2p/request_response.h"
#include "p2p/base/context.h"
#include "records/webrtc_signal.h"
#include "records/webrtc_signal_response.h"

namespace halvo::p2p {

inline constexpr std::string_view kStaleSignal = "stale_signal";
// The refusal of every signal while an outbound proxy is in force.
inline constexpr std::string_view kWebRtcRefusedUnderProxy = "proxy_in_force";

// The response to one signal of `sender`; none when the response follows later on `channel`
// (an offer whose answer is being gathered). Without a channel an offer is refused (a signal
// embedded in a response), unless `answer_by_submission` (a signal drained from a mailbox):
// then its answer is submitted to the sender as a signal of its own once gathered.
// `hint_turn_peer`: the TURN node the transport hints that came with the signal name (a mailbox
// item's), asked right after the ones the offer names.
Task<std::optional<records::WebRtcSignalResponse>> evaluate_inbound_webrtc_signal(
    NodeContext& ctx, const PeerId& sender, const records::WebRtcSignal& signal,
    std::optional<libp2p::ResponseChannel> channel, bool answer_by_submission = false,
    std::optional<std::string> hint_turn_peer = std::nullopt);

Task<void> handle_webrtc_signal_event(NodeContext& ctx, libp2p::RequestResponseEvent event);

}  // namespace halvo::p2p
