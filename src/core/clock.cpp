/*
 * Answers time queries either from the operating system or from two atomic nanosecond counters
 * that move only through advance() and set_wall(). The manual clock builds its time points from
 * those counters on each read, so a change shows at the reader's next call. It does not override
 * the coarse read, which therefore goes through the base class to monotonic_now().
 */
#include "core/clock.h"

#include <time.h>

namespace halvo::core {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

steady_clock::time_point SystemClock::monotonic_now() const {
  return steady_clock::now();
}

steady_clock::time_point SystemClock::coarse_monotonic_now() const {
  // CLOCK_MONOTONIC_COARSE counts from the same origin as CLOCK_MONOTONIC, which the steady
  // clock reads, so the two compare; it is what the monotonic clock read at the last tick.
  timespec ts{};
  // If the coarse clock cannot be read, the ordinary steady clock gives a time on the same scale,
  // so callers have no failure to handle.
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0)
    return steady_clock::now();
  return steady_clock::time_point(std::chrono::duration_cast<steady_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

system_clock::time_point SystemClock::wall_now() const {
  return system_clock::now();
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(system_clock::time_point wall_start)
    : wall_ns_(std::chrono::duration_cast<nanoseconds>(wall_start.time_since_epoch()).count()) {}

steady_clock::time_point ManualClock::monotonic_now() const {
  return steady_clock::time_point(
      std::chrono::duration_cast<steady_clock::duration>(nanoseconds(monotonic_ns_.load())));
}

system_clock::time_point ManualClock::wall_now() const {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(wall_ns_.load())));
}

void ManualClock::advance(nanoseconds step) {
  if (step.count() > 0)
    monotonic_ns_.fetch_add(step.count());
  wall_ns_.fetch_add(step.count());
}

void ManualClock::set_wall(system_clock::time_point wall) {
  wall_ns_.store(std::chrono::duration_cast<nanoseconds>(wall.time_since_epoch()).count());
}

}  // namespace halvo::core
