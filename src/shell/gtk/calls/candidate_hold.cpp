/*
 * Queues remote candidates until release() is called, then hands each new one straight back.
 */
#include "shell/gtk/calls/candidate_hold.h"

namespace halvo::shell {

std::optional<RemoteCandidate> CandidateHold::offer(RemoteCandidate candidate) {
  if (released_) {
    return candidate;
  }
  if (held_.size() >= kMaxHeldCandidates) {
    ++dropped_;
    return std::nullopt;
  }
  held_.push_back(std::move(candidate));
  return std::nullopt;
}

std::vector<RemoteCandidate> CandidateHold::release() {
  released_ = true;
  std::vector<RemoteCandidate> out = std::move(held_);
  // A moved-from vector has unspecified contents; clearing it makes held() report zero.
  held_.clear();
  return out;
}

}  // namespace halvo::shell
