#include "p2p/webrtc/signal_submission.h"

#include <variant>

#include "records/webrtc_signal_response.h"

namespace halvo::p2p {

std::optional<std::string_view> admit_webrtc_signal(const WebRtcRoute& route, const PeerId& peer,
                                                    const records::WebRtcSignal& signal,
                                                    SignalIntent intent) {
  const bool offer_intent = intent.intent == WebRtcSignalIntent::InitialOffer ||
                            intent.intent == WebRtcSignalIntent::RetryOffer;
  const bool is_offer = std::holds_alternative<records::WebRtcSignalOffer>(signal.body);
  const bool is_answer = std::holds_alternative<records::WebRtcSignalAnswer>(signal.body);
  if (offer_intent ? !is_offer : !is_answer) {
    return "kind_mismatch";
  }
  auto session = route.sessions.find(records::webrtc_signal_session(signal.body));
  if (session == route.sessions.end() || session->second.shared->peer != peer) {
    return "missing_session";
  }
  const bool retry = intent.intent == WebRtcSignalIntent::RetryOffer ||
                     intent.intent == WebRtcSignalIntent::RetryAnswer;
  if (retry && intent.attempt != 1) {
    return "retry_budget_exhausted";
  }
  if (intent.intent == WebRtcSignalIntent::InitialOffer) {
    auto attempts = route.open_attempts.find(peer);
    if (attempts == route.open_attempts.end() || attempts->second < 1 ||
        attempts->second > kWebRtcOpenBudget) {
      return "missing_start_budget";
    }
  }
  return std::nullopt;
}

}  // namespace halvo::p2p
