// Races an operation against a deadline: the operation is cancelled when the time runs out and
// the result is a Timeout error naming `what`. The form with a clock measures the limit on that
// clock (see clock_timer.h), the other on real time.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.h"
#include "libp2p/address.h"
#include "libp2p/clock_timer.h"

namespace halvo::libp2p::detail {

inline Error timeout_error(const std::string& what, std::chrono::steady_clock::duration limit) {
  return Error(ErrorKind::Timeout,
               fmt::format("{} timed out after {} ms", what,
                           std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
}

template <class T>
boost::asio::awaitable<Expected<T>> with_timeout(boost::asio::awaitable<Expected<T>> operation,
                                                 std::chrono::steady_clock::duration limit,
                                                 std::string what) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto result = co_await (std::move(operation) ||
                          timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (result.index() == 0)
    co_return std::move(std::get<0>(result));
  co_return std::unexpected(timeout_error(what, limit));
}

template <class T>
boost::asio::awaitable<Expected<T>> with_timeout(boost::asio::awaitable<Expected<T>> operation,
                                                 std::chrono::steady_clock::duration limit,
                                                 std::string what, const core::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  ClockTimer timer(co_await boost::asio::this_coro::executor, clock);
  timer.expires_after(limit);
  auto result = co_await (std::move(operation) || timer.wait());
  if (result.index() == 0)
    co_return std::move(std::get<0>(result));
  co_return std::unexpected(timeout_error(what, limit));
}

}  // namespace halvo::libp2p::detail
