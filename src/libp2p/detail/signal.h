// A wake-up for coroutines on one strand: waiters loop on their condition and wait(); any
// change that may make a condition true calls notify() (every waiter) or notify_one() (the
// longest waiting). Because waiter and notifier share the strand, checking the condition and
// starting the wait cannot be interleaved, so no wake-up is lost. Cancellation of the waiting
// coroutine (a timeout racing it) ends that wait early and leaves the others waiting.
//
// Any number of coroutines may wait at once, each its own wait on one timer that stays armed
// at "never": a wait never re-arms the timer, so starting one wait cannot end another (which
// made two waiters wake each other without end).
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvo::libp2p::detail {

class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  // Wakes every waiter.
  void notify() { wakeups_ += timer_.cancel(); }
  // Wakes the waiter that has waited longest, if any.
  void notify_one() { wakeups_ += timer_.cancel_one(); }

  // Returns false when the waiting coroutine itself was cancelled.
  boost::asio::awaitable<bool> wait() {
    // Nothing of this object is touched after the wait: destroying the signal ends it too.
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() == boost::asio::cancellation_type::none;
  }

  // Waits ended by notify() or notify_one() so far (for tests and diagnostics: waiters that
  // wake each other without end show here).
  [[nodiscard]] std::uint64_t wakeups() const noexcept { return wakeups_; }

 private:
  boost::asio::steady_timer timer_;
  std::uint64_t wakeups_ = 0;
};

}  // namespace halvo::libp2p::detail
