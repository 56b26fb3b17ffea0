/*
 * Keeps one entry per refusing peer, with its count of refusals in a row and the end of its
 * current hold. note_refusal sets both, take_released clears only the end, so the next refusal
 * still draws from a longer span up to the cap, and note_accepted drops the whole entry. One mutex
 * guards the map throughout.
 */
#include "p2p/delivery/peer_pacing.h"

#include <algorithm>
#include <array>
#include <memory>
#include <random>

namespace halvo::p2p {
namespace {

constexpr std::array<std::string_view, 2> kNotNowReasons = {"rate_limited", "busy"};

// Peers remembered at most; a peer past it is paced afresh, as after an accepted message.
constexpr std::size_t kMaxPacedPeers = 1024;

PeerPacing::Fraction random_fraction() {
  // Shared so that copies of the returned function advance one engine; note_refusal calls it under
  // mutex_.
  auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

bool is_not_now_reason(std::string_view reason) noexcept {
  return std::find(kNotNowReasons.begin(), kNotNowReasons.end(), reason) != kNotNowReasons.end();
}

PeerPacing::PeerPacing(const core::Clock& clock, Fraction fraction)
    : clock_(clock), fraction_(fraction ? std::move(fraction) : random_fraction()) {}

std::chrono::milliseconds PeerPacing::note_refusal(const address::PeerId& peer) {
  std::lock_guard lock(mutex_);
  // Entries whose end is still set stay, since erasing one would lift its hold and lose its
  // release.
  if (runs_.size() >= kMaxPacedPeers && runs_.find(peer) == runs_.end())
    std::erase_if(runs_, [](const auto& entry) { return !entry.second.until; });
  Run& run = runs_[peer];
  // Limits the shift so it cannot overflow; the 60 s cap already applies from the seventh refusal
  // (64 s).
  const std::uint32_t doublings = std::min<std::uint32_t>(run.refusals, 16);
  ++run.refusals;
  const auto span = std::min(kNotNowHoldCap, kNotNowFirstHold * (std::int64_t{1} << doublings));
  const double fraction = std::clamp(fraction_(), 0.0, 1.0);
  // Third refusal in a row: span 4000 ms, so a fraction of 0.5 gives 2000 + 1000 = 3000 ms.
  const auto hold = std::chrono::milliseconds(
      span.count() / 2 +
      static_cast<std::int64_t>(fraction * static_cast<double>(span.count() / 2)));
  run.until = clock_.monotonic_now() + hold;
  return hold;
}

void PeerPacing::note_accepted(const address::PeerId& peer) {
  std::lock_guard lock(mutex_);
  // (find and erase by iterator: GCC 12 reports a false overread in erase by key)
  const auto found = runs_.find(peer);
  if (found != runs_.end())
    runs_.erase(found);
}

bool PeerPacing::held(const address::PeerId& peer) const {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(peer);
  return found != runs_.end() && found->second.until &&
         clock_.monotonic_now() < *found->second.until;
}

std::optional<PeerPacing::Instant> PeerPacing::next_release() const {
  std::lock_guard lock(mutex_);
  std::optional<Instant> earliest;
  for (const auto& [peer, run] : runs_) {
    if (run.until && (!earliest || *run.until < *earliest))
      earliest = run.until;
  }
  return earliest;
}

std::vector<address::PeerId> PeerPacing::take_released() {
  std::lock_guard lock(mutex_);
  const Instant now = clock_.monotonic_now();
  std::vector<address::PeerId> released;
  for (auto& [peer, run] : runs_) {
    // Complements the strict comparison in held: at the exact end a peer is both free and
    // released.
    if (run.until && *run.until <= now) {
      run.until.reset();
      released.push_back(peer);
    }
  }
  return released;
}

}  // namespace halvo::p2p
