// Races an operation against a deadline: the operation is cancelled when the time runs out and
// the result is a Timeout error naming `what`. The form with a clock measures the limit on that
// clock (see clock_timer.h), the other on real time.
//
// The operation runs as a child coroutine on the caller's executor, bound to a cancellation
// signal that lives, with everything else the child touches, in state the child holds until its
// completion has been delivered. The caller waits for the deadline or for the child's end, and
// always for the child's end before it returns, so the operation never outlives the objects it
// borrows from the caller. Cancellation is emitted only from the caller's executor while the
// child is suspended, so it reaches a live handler; nothing is left behind for a late emit to
// find. A cancellation of the caller itself is passed on to the operation the same way.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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

// What the caller and the child share; the child's completion handler keeps it alive.
template <class T>
struct TimeoutRace {
  explicit TimeoutRace(boost::asio::any_io_executor executor) : ended(std::move(executor)) {
    ended.expires_at(std::chrono::steady_clock::time_point::max());
  }
  std::optional<Expected<T>> result;
  std::exception_ptr thrown;
  bool done = false;
  boost::asio::steady_timer ended;      // cancelled when the child ends
  std::function<void()> stop_deadline;  // cuts the caller's deadline wait short
  boost::asio::cancellation_signal cancel;
};

template <class T>
boost::asio::awaitable<void> run_timed_child(std::shared_ptr<TimeoutRace<T>> race,
                                             boost::asio::awaitable<Expected<T>> operation) {
  try {
    race->result.emplace(co_await std::move(operation));
  } catch (...) {
    race->thrown = std::current_exception();
  }
  race->done = true;
  race->ended.cancel();
  race->stop_deadline();
}

// `wait_deadline` waits for the deadline: true when it passed, false when it was cut short (by
// `stop_deadline`, which the child calls when it ends, or by the caller's cancellation).
template <class T, class WaitDeadline, class StopDeadline>
boost::asio::awaitable<Expected<T>> race_deadline(boost::asio::awaitable<Expected<T>> operation,
                                                  WaitDeadline wait_deadline,
                                                  StopDeadline stop_deadline,
                                                  std::chrono::steady_clock::duration limit,
                                                  const std::string& what) {
  namespace asio = boost::asio;
  // A cancelled caller still waits for its child below, so its own waits must not throw; the
  // setting belongs to the whole coroutine chain, so the caller's is put back before returning.
  const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<TimeoutRace<T>>(executor);
  race->stop_deadline = stop_deadline;
  // The completion handler holds the shared state, and so the signal whose slot the child's
  // cancellation handler lives in, until the child's completion has been delivered.
  asio::co_spawn(
      executor, run_timed_child<T>(race, std::move(operation)),
      asio::bind_cancellation_slot(race->cancel.slot(), [race](const std::exception_ptr&) {}));
  bool timed_out = false;
  if (!race->done) {
    const bool passed = co_await wait_deadline();
    timed_out = passed && !race->done;
  }
  if (!race->done) {
    // The deadline passed or the caller was cancelled: cancel the child and wait for its end.
    race->cancel.emit(asio::cancellation_type::terminal);
    while (!race->done) {
      auto [ec] = co_await race->ended.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }
  stop_deadline();
  co_await asio::this_coro::throw_if_cancelled(throw_before);
  if (race->thrown)
    std::rethrow_exception(race->thrown);
  if (timed_out)
    co_return std::unexpected(timeout_error(what, limit));
  co_return std::move(*race->result);
}

template <class T>
boost::asio::awaitable<Expected<T>> with_timeout(boost::asio::awaitable<Expected<T>> operation,
                                                 std::chrono::steady_clock::duration limit,
                                                 std::string what) {
  namespace asio = boost::asio;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  auto wait = [timer]() -> asio::awaitable<bool> {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  auto stop = [timer] { timer->cancel(); };
  auto result = co_await race_deadline(std::move(operation), wait, stop, limit, what);
  co_return result;
}

template <class T>
boost::asio::awaitable<Expected<T>> with_timeout(boost::asio::awaitable<Expected<T>> operation,
                                                 std::chrono::steady_clock::duration limit,
                                                 std::string what, const core::Clock& clock) {
  namespace asio = boost::asio;
  auto timer = std::make_shared<ClockTimer>(co_await asio::this_coro::executor, clock);
  timer->expires_after(limit);
  auto wait = [timer]() -> asio::awaitable<bool> { co_return co_await timer->wait(); };
  auto stop = [timer] { timer->cancel(); };
  auto result = co_await race_deadline(std::move(operation), wait, stop, limit, what);
  co_return result;
}

}  // namespace halvo::libp2p::detail
