/*
 * Judges a signal against a queue of remembered pairs: expired pairs leave first, then the
 * sender's pair is looked up, and only a known pair has its offer age and signatures compared.
 */
#include "p2p/webrtc/signal_admission.h"

#include <algorithm>
#include <variant>

#include "records/webrtc_signal_response.h"

namespace halvo::p2p {

SignalFreshness SignalReplayGuard::check(const address::PeerId& sender,
                                         const records::WebRtcSignal& signal, TimePoint now) {
  // The loop may stop at the first young pair because pairs are appended in order of first_seen.
  while (!pairs_.empty() && now - pairs_.front().first_seen >= kMemory) {
    pairs_.pop_front();
  }
  const std::string who = sender.to_string();
  const core::Uuid& session = records::webrtc_signal_session(signal.body);
  auto found = std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
    return p.sender == who && p.session_id == session;
  });
  if (found == pairs_.end()) {
    if (pairs_.size() >= kMaxPairs) {
      pairs_.pop_front();
    }
    pairs_.push_back(Pair{who, session, now, {signal.sender_signature}});
    return SignalFreshness::Fresh;
  }
  const bool offer = std::holds_alternative<records::WebRtcSignalOffer>(signal.body);
  // Tested before the signatures, so a repeated offer at 95 s is Stale, not Repeated. first_seen
  // is not refreshed by later signals.
  if (offer && now - found->first_seen >= kOfferWindow) {
    return SignalFreshness::Stale;
  }
  auto& seen = found->signatures;
  if (std::find(seen.begin(), seen.end(), signal.sender_signature) != seen.end()) {
    return SignalFreshness::Repeated;
  }
  if (seen.size() >= kMaxSignaturesPerPair) {
    seen.erase(seen.begin());
  }
  seen.push_back(signal.sender_signature);
  return SignalFreshness::Fresh;
}

}  // namespace halvo::p2p
