// A wake-up for coroutines on one strand: waiters loop on their condition and wait(); any
// change that may make a condition true calls notify(). Because waiter and notifier share the
// strand, checking the condition and starting the wait cannot be interleaved, so no wake-up is
// lost. Cancellation of the waiting coroutine (a timeout racing it) ends the wait early.
#pragma once

#include <chrono>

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

  void notify() { timer_.cancel(); }

  // Returns false when the waiting coroutine itself was cancelled.
  boost::asio::awaitable<bool> wait() {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() == boost::asio::cancellation_type::none;
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace halvo::libp2p::detail
