// Remote ICE candidates held until the remote description is set.
//
// webrtcbin drops a candidate that arrives before the remote description (it has no transceiver
// for the media line yet), and the peer trickles candidates as soon as it has them, so they
// often come first. The hold keeps them in arrival order and gives them back once the
// description is applied; from then on candidates pass straight through. Not thread-safe: the
// call engine's own thread owns it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace halvo::shell {

struct RemoteCandidate {
  std::string candidate;  // the "candidate:..." line
  std::optional<std::string> sdp_mid;
  std::optional<unsigned> sdp_m_line_index;

  friend bool operator==(const RemoteCandidate&, const RemoteCandidate&) = default;
};

// A peer that trickles far more candidates than any real gathering gives is ignored past this
// many before the description arrives, so the hold cannot grow without end.
inline constexpr std::size_t kMaxHeldCandidates = 256;

class CandidateHold {
 public:
  // The candidate when it may be added now; none when it was held (or dropped as over the
  // bound).
  [[nodiscard]] std::optional<RemoteCandidate> offer(RemoteCandidate candidate);
  // Marks the remote description applied and returns the held candidates in arrival order.
  [[nodiscard]] std::vector<RemoteCandidate> release();

  [[nodiscard]] bool released() const { return released_; }
  [[nodiscard]] std::size_t held() const { return held_.size(); }
  [[nodiscard]] std::size_t dropped() const { return dropped_; }

 private:
  bool released_ = false;
  std::vector<RemoteCandidate> held_;
  std::size_t dropped_ = 0;
};

}  // namespace halvo::shell
