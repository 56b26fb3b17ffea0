// A deadline timer whose time comes from an injected core::Clock, so that tests drive the
// libp2p time-outs and intervals on virtual time instead of sleeping through them.
//
// Asio's waitable timers read a clock type's static now(), so they cannot follow a clock chosen
// per object. This timer keeps its deadline on the injected clock's monotonic time and waits on
// an asio::steady_timer:
// - with core::SystemClock, in one real wait until the deadline (exactly a steady_timer);
// - with any other clock (a core::ManualClock in tests), in real steps of at most kPollStep,
//   reading the clock after each, so that a wait ends within a step of the clock reaching the
//   deadline and never before it. Nothing has to wake the timer when the clock is advanced.
//
// Like asio::steady_timer, setting the expiry cancels a wait in progress, cancel() ends it, and
// a wait also ends when the awaiting coroutine is cancelled (for example by the losing side of
// an awaitable-operator race).
//
// Threading: one strand; at most one wait at a time. The clock outlives the timer.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/clock.h"

namespace halvo::libp2p {

class ClockTimer {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  // The longest real wait between two readings of a clock that is not the system clock.
  static constexpr std::chrono::milliseconds kPollStep{1};

  ClockTimer(boost::asio::any_io_executor executor, const core::Clock& clock);
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  [[nodiscard]] const core::Clock& clock() const noexcept { return *clock_; }
  [[nodiscard]] time_point now() const { return clock_->monotonic_now(); }
  [[nodiscard]] time_point expiry() const noexcept { return deadline_; }

  // Both cancel a wait in progress.
  void expires_at(time_point deadline);
  void expires_after(duration span);
  // Ends a wait in progress (it returns false).
  void cancel();

  // Waits until the clock reaches the expiry: true then, false when the wait was cancelled.
  boost::asio::awaitable<bool> wait();

 private:
  const core::Clock* clock_;
  bool real_;  // the system clock: one real wait suffices
  boost::asio::steady_timer timer_;
  time_point deadline_ = time_point::max();
  std::uint64_t generation_ = 0;  // moves on each cancel, so a woken wait knows it was cancelled
};

}  // namespace halvo::libp2p
