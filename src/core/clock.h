// The injectable source of time. Every rule with a duration or a time stamp reads a Clock, so that
// tests drive time by hand instead of sleeping.
//
// A Clock is shared by reference: the caller that hands one to a component keeps it alive for as
// long as the component runs. Both implementations here are safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>

namespace halvo::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Time that never goes backwards; used for timeouts, intervals and deadlines.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // The same monotonic time read cheaply, up to one scheduler tick (a few milliseconds) behind
  // monotonic_now() and never ahead of it: for marks and deadlines on hot paths whose spans are
  // seconds (idle time, request time-outs), never for measuring a short span.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point coarse_monotonic_now() const {
    return monotonic_now();
  }
  // Calendar time; used for stored and signed time stamps.
  [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The operating system's clocks.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override;
  // The kernel's copy of the monotonic clock as of its last tick, without reading the time source.
  [[nodiscard]] std::chrono::steady_clock::time_point coarse_monotonic_now() const override;
  [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override;

  // One shared instance for code that has no clock injected.
  static SystemClock& instance();
};

// A clock that moves only when told to. Monotonic time starts at the steady clock's epoch; wall
// time starts at the given instant (the Unix epoch by default).
class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  explicit ManualClock(std::chrono::system_clock::time_point wall_start);

  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override;
  [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override;

  // Moves both clocks forward by `step` (a negative step is ignored for the monotonic clock,
  // which never goes backwards, and applied to the wall clock).
  void advance(std::chrono::nanoseconds step);
  // Sets the wall clock alone, as when the system time is changed; monotonic time is unchanged.
  void set_wall(std::chrono::system_clock::time_point wall);

 private:
  std::atomic<std::chrono::nanoseconds::rep> monotonic_ns_{0};
  std::atomic<std::chrono::nanoseconds::rep> wall_ns_{0};
};

}  // namespace halvo::core
