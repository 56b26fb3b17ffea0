/*
 * Keeps one run per event text under a mutex and decides from its times whether an event is
 * written or counted.
 */
#include "core/log_repeat.h"

#include <algorithm>

namespace halvo::core {

std::optional<std::uint64_t> LogRepeatGate::admit(std::string_view event) {
  const auto now = clock_.monotonic_now();
  std::lock_guard lock(mutex_);
  auto found = runs_.find(std::string(event));
  if (found == runs_.end() || now - found->second.last_seen >= options_.max_interval) {
    // Read before the run is replaced below, so the old run's count is still reported.
    std::uint64_t held = found == runs_.end() ? 0 : found->second.held;
    if (found == runs_.end() && runs_.size() >= options_.max_events) {
      forget_least_recent();
    }
    runs_.insert_or_assign(std::string(event),
                           Run{now, now + options_.first_interval, options_.first_interval, 0});
    return held;
  }
  Run& run = found->second;
  run.last_seen = now;
  // With the default options, events at 0, 30 and 60 seconds return 0, none and 1; the interval is
  // then 120, so the next line is due from 180.
  if (now < run.next_written) {
    ++run.held;
    return std::nullopt;
  }
  const std::uint64_t held = run.held;
  run.held = 0;
  run.interval = std::min(run.interval * 2, options_.max_interval);
  run.next_written = now + run.interval;
  return held;
}

// Called with mutex_ already held, so it must not lock it again.
void LogRepeatGate::forget_least_recent() {
  auto oldest = std::min_element(runs_.begin(), runs_.end(), [](const auto& a, const auto& b) {
    return a.second.last_seen < b.second.last_seen;
  });
  if (oldest != runs_.end()) {
    runs_.erase(oldest);
  }
}

}  // namespace halvo::core
