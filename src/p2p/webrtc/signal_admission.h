// Freshness of inbound WebRTC signals, per sender and session.
//
// A signal is judged by the pair (sending peer, session id) it belongs to, never by the session
// id alone, so one contact cannot replay or disturb another contact's session. The guard keeps,
// for each pair, when its first signal came and the signatures seen since:
//   - a signal whose signature was already seen for the pair is Repeated (it changes nothing);
//   - an offer for a pair first seen 90 s or more ago is Stale (an old offer replayed, or
//     retried after its window) and is dropped;
//   - anything else is Fresh and is recorded.
// Pairs are forgotten 10 minutes after their first signal; at most 1024 pairs are kept (the
// oldest goes first) and 16 signatures per pair.
//
// Not synchronised: the node strand owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "address/peer_id.h"
#include "core/clock.h"
#include "core/uuid.h"
#include "records/webrtc_signal.h"

namespace halvo::p2p {

enum class SignalFreshness { Fresh, Repeated, Stale };

class SignalReplayGuard {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kOfferWindow{90};
  static constexpr std::chrono::seconds kMemory{600};
  static constexpr std::size_t kMaxPairs = 1024;
  static constexpr std::size_t kMaxSignaturesPerPair = 16;

  SignalFreshness check(const address::PeerId& sender, const records::WebRtcSignal& signal,
                        TimePoint now);
  [[nodiscard]] std::size_t size() const noexcept { return pairs_.size(); }

 private:
  struct Pair {
    std::string sender;
    core::Uuid session_id;
    TimePoint first_seen;
    std::vector<std::string> signatures;
  };
  std::deque<Pair> pairs_;  // in order of first signal
};

}  // namespace halvo::p2p
