/*
 * Ticks are computed from the creation instant, not from the previous tick or the time of the
 * poll.
 */
#include "p2p/base/interval_timers.h"

#include <algorithm>

namespace halvo::p2p {

IntervalTimer::IntervalTimer(std::chrono::nanoseconds period, Instant created)
    : period_(period), created_(created), next_(created + period) {}

void IntervalTimer::take(Instant now) {
  if (now < next_)
    return;
  // With a 5 s period, a poll 12 s after creation gives 2 ticks and sets 15 s; a poll at exactly
  // 10 s does too.
  const auto ticks = (now - created_) / period_;  // whole periods since creation
  next_ = created_ + (ticks + 1) * period_;
}

NodeTimers::NodeTimers(Instant now)
    : watchdog(kWatchdogPeriod, now),
      maintenance(kMaintenancePeriod, now),
      mailbox(kMailboxPeriod, now),
      relay(kRelayPeriod, now),
      bridge(kBridgePeriod, now) {}

Instant NodeTimers::earliest_tick() const {
  return std::min({watchdog.next_tick(), maintenance.next_tick(), mailbox.next_tick(),
                   relay.next_tick(), bridge.next_tick()});
}

}  // namespace halvo::p2p
