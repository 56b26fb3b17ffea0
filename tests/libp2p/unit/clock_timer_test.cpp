#include "libp2p/clock_timer.h"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libp2p/byte_stream.h"
#include "libp2p/detail/signal.h"
#include "libp2p/detail/timeout.h"

namespace halvo::libp2p {
namespace {

using namespace std::chrono_literals;

// Runs the io_context for a span of real time (several polling steps of the timer).
void run_for(asio::io_context& io, std::chrono::milliseconds span) {
  io.restart();
  io.run_for(span);
}

// A wait on a manual clock ends only once the clock reaches the expiry, however long it runs
// in real time, and then reports that the deadline was reached.
TEST(ClockTimer, WaitEndsWhenTheManualClockReachesTheExpiry) {
  asio::io_context io;
  core::ManualClock clock;
  ClockTimer timer(io.get_executor(), clock);
  timer.expires_after(10min);
  std::optional<bool> reached;
  asio::co_spawn(
      io, [&]() -> Task<void> { reached = co_await timer.wait(); }, asio::detached);
  run_for(io, 20ms);
  EXPECT_FALSE(reached.has_value());
  clock.advance(10min - 1ns);
  run_for(io, 20ms);
  EXPECT_FALSE(reached.has_value()) << "ended before the expiry";
  clock.advance(1ns);
  run_for(io, 20ms);
  ASSERT_TRUE(reached.has_value());
  EXPECT_TRUE(*reached);
}

// cancel(), a new expiry and the cancellation of the awaiting coroutine each end a wait as
// cancelled, on the system clock (one real wait) as on a manual one (polling).
TEST(ClockTimer, CancelNewExpiryAndARacingOperationEndTheWait) {
  core::ManualClock manual;
  for (const core::Clock* clock : {static_cast<const core::Clock*>(&core::SystemClock::instance()),
                                   static_cast<const core::Clock*>(&manual)}) {
    SCOPED_TRACE(clock == &manual ? "manual clock" : "system clock");
    for (const char* how : {"cancel", "new expiry"}) {
      SCOPED_TRACE(how);
      asio::io_context io;
      ClockTimer timer(io.get_executor(), *clock);
      timer.expires_after(1h);
      std::optional<bool> reached;
      asio::co_spawn(
          io, [&]() -> Task<void> { reached = co_await timer.wait(); }, asio::detached);
      run_for(io, 5ms);
      if (std::string_view(how) == "cancel")
        timer.cancel();
      else
        timer.expires_after(2h);
      run_for(io, 20ms);
      ASSERT_TRUE(reached.has_value());
      EXPECT_FALSE(*reached);
    }
    // The operation wins the race: its result comes back and the timer's wait is given up.
    asio::io_context io;
    std::optional<Expected<int>> raced;
    auto quick = []() -> Task<Expected<int>> { co_return 7; };
    asio::co_spawn(
        io,
        [&]() -> Task<void> { raced = co_await detail::with_timeout(quick(), 1h, "x", *clock); },
        asio::detached);
    run_for(io, 20ms);
    ASSERT_TRUE(raced.has_value());
    ASSERT_TRUE(raced->has_value());
    EXPECT_EQ(**raced, 7);
  }
}

// A limit measured on a manual clock runs out when the clock passes it, not in real time.
TEST(ClockTimer, WithTimeoutOnAManualClockTimesOutOnVirtualTime) {
  asio::io_context io;
  core::ManualClock clock;
  detail::Signal never(io.get_executor());
  auto stuck = [&]() -> Task<Expected<void>> {
    for (;;) {
      const bool woken = co_await never.wait();  // false once this coroutine is cancelled
      if (!woken)
        break;
    }
    co_return Expected<void>{};
  };
  std::optional<Expected<void>> result;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        result = co_await detail::with_timeout(stuck(), 30s, "exchange", clock);
      },
      asio::detached);
  run_for(io, 20ms);
  EXPECT_FALSE(result.has_value());
  clock.advance(30s);
  run_for(io, 20ms);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(result->error().message(), "exchange timed out after 30000 ms");
}

}  // namespace
}  // namespace halvo::libp2p
