// Pacing of the outbox towards a peer that answers "not now": a recipient that refuses a message
// because of its own limits (its rate window for this sender, a busy handler) is there and will
// take the message later; retrying at once only spends both sides' CPU and fills the logs.
//
// Each such refusal holds every attempt to that peer for a back-off that doubles with each
// refusal in a row (1 s, 2 s, 4 s, ...), drawn between half and all of that span (so that many
// senders do not come back in step), and never longer than the receiver's rate window (60 s).
// A message the peer accepts ends the run: the next refusal starts at 1 s again. While a peer is
// held the worker starts no attempt to it; when the hold ends the peer's rows are drained again
// in their order, the refused row first.
//
// Thread-safe; times come from the injected clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "address/peer_id.h"
#include "core/clock.h"

namespace halvo::p2p {

// The first hold after an accepted message.
inline constexpr std::chrono::milliseconds kNotNowFirstHold{1000};
// The receiver's rate window for a sender it has not verified: waiting longer gains nothing.
inline constexpr std::chrono::milliseconds kNotNowHoldCap{60000};

// The refusal reasons that say "not now": the recipient is reachable and the message is fine.
[[nodiscard]] bool is_not_now_reason(std::string_view reason) noexcept;

class PeerPacing {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // Draws a fraction in [0, 1) for the jitter; random by default.
  using Fraction = std::function<double()>;

  explicit PeerPacing(const core::Clock& clock, Fraction fraction = {});

  // A "not now" refusal by `peer`: the hold it starts, from now.
  std::chrono::milliseconds note_refusal(const address::PeerId& peer);
  // The peer accepted a message: its run of refusals is over.
  void note_accepted(const address::PeerId& peer);
  // Whether attempts to `peer` wait now.
  [[nodiscard]] bool held(const address::PeerId& peer) const;
  // When the earliest hold ends; none while no peer is held.
  [[nodiscard]] std::optional<Instant> next_release() const;
  // The peers whose hold has ended by now (each reported once per hold).
  [[nodiscard]] std::vector<address::PeerId> take_released();

 private:
  struct Run {
    std::uint32_t refusals = 0;
    std::optional<Instant> until;
  };

  const core::Clock& clock_;
  Fraction fraction_;
  mutable std::mutex mutex_;  // guards runs_
  std::map<address::PeerId, Run> runs_;
};

}  // namespace halvo::p2p
