// The submission of this node's own offers and answers.
//
// Admission: the signal's kind must be the one its intent calls for, a data session of the
// target peer must hold the signal's session id, a retry goes out only as the first retry, and a
// first offer needs an open attempt counted for the peer.
//
// Delivery of an admitted signal: over a connection to the peer that exists, as a request on the
// signal protocol. Otherwise the signal is first deposited at a mailbox host (the peer drains it
// when it comes back), and then, when the peer has dial candidates, the peer is dialled and the
// signal waits in queued_webrtc_signals until the connection is up; a dial that already runs
// takes it along. When the connect policy leaves no candidate but the session names routes of its
// own (the caller's addresses of the peer), the request dials those itself and waits for its
// connection. A signal that neither waits in a mailbox nor for a dial has not left: the caller
// hears it as an error and ends the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/context.h"
#include "p2p/webrtc/data_route.h"
#include "records/mailbox_item.h"
#include "records/webrtc_signal.h"

namespace halvo::p2p {

enum class WebRtcSignalIntent : std::uint8_t {
  InitialOffer,
  InitialAnswer,
  RetryOffer,
  RetryAnswer
};

struct SignalIntent {
  WebRtcSignalIntent intent = WebRtcSignalIntent::InitialOffer;
  std::uint8_t attempt = 0;  // for the retries
};

// None when admitted; else "kind_mismatch", "missing_session", "missing_start_budget" or
// "retry_budget_exhausted".
[[nodiscard]] std::optional<std::string_view> admit_webrtc_signal(
    const WebRtcRoute& route, const PeerId& peer, const records::WebRtcSignal& signal,
    SignalIntent intent);

// Sends or deposits (and parks) an admitted signal of the session `session_id`, whose routes are
// added to the peer's dial candidates. None when the signal is on its way (sent, waiting in a
// mailbox, or waiting for the dial); else the error text, and nothing is kept.
Task<std::optional<std::string>> submit_webrtc_signal(
    NodeContext& ctx, core::Uuid session_id, records::WebRtcSignal signal, SignalIntent intent,
    std::optional<records::MailboxTransportHints> hints);

}  // namespace halvo::p2p
