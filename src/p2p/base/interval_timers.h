// The run loop's five interval timers, their periods and the background spacings of the steps
// they run.
//
// An interval timer ticks at its creation instant plus whole multiples of its period. The tick
// at creation is taken at once, so the first work comes one full period after start. A timer
// polled late fires once and its next tick is the next multiple of the period: missed ticks are
// skipped, never fired in a burst, and the schedule does not drift.
//
// Threading: the timers belong to the node strand.
#pragma once

#include <chrono>

#include "p2p/base/node_state.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kWatchdogPeriod{30};
inline constexpr std::chrono::seconds kMaintenancePeriod{20};
inline constexpr std::chrono::seconds kMailboxPeriod{5};
inline constexpr std::chrono::seconds kRelayPeriod{30};
inline constexpr std::chrono::seconds kBridgePeriod{30};

// Outside idle rounds, a backgrounded node reconnects and runs presence rounds at most this
// often, and relay maintenance at most every kRelayRoundSpacing.
inline constexpr std::chrono::seconds kBootstrapReconnectSpacing{120};
inline constexpr std::chrono::seconds kPresenceRoundSpacing{120};
inline constexpr std::chrono::seconds kRelayRoundSpacing{180};
// A Kademlia refresh waits until the last one is more than 299 whole seconds old.
inline constexpr std::chrono::seconds kKadRefreshSpacing{300};

class IntervalTimer {
 public:
  IntervalTimer(std::chrono::nanoseconds period, Instant created);

  [[nodiscard]] bool due(Instant now) const noexcept { return now >= next_; }
  // Takes the due tick: the next one is the first tick of the schedule after `now`.
  void take(Instant now);
  [[nodiscard]] Instant next_tick() const noexcept { return next_; }
  [[nodiscard]] std::chrono::nanoseconds period() const noexcept { return period_; }

 private:
  std::chrono::nanoseconds period_;
  Instant created_;
  Instant next_;
};

// The five timers in the order they are created.
struct NodeTimers {
  explicit NodeTimers(Instant now);

  IntervalTimer watchdog;
  IntervalTimer maintenance;
  IntervalTimer mailbox;
  IntervalTimer relay;
  IntervalTimer bridge;

  [[nodiscard]] Instant earliest_tick() const;
};

}  // namespace halvo::p2p
