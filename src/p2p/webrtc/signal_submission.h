// The admission of this node's own offers and answers before they leave: the signal's kind must
// be the one its intent calls for, a data session of the target peer must hold the signal's
// session id, a retry goes out only as the first retry, and a first offer needs an open attempt
// counted for the peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "p2p/webrtc/data_route.h"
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

}  // namespace halvo::p2p
