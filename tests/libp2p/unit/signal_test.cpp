#include "libp2p/detail/signal.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace halvo::libp2p::detail {
namespace {

namespace asio = boost::asio;

// Waiters that loop on a shared condition, as the session's writers do on queue space. Each
// counts how often it came back from wait(); every one ends when the condition lets it.
struct Waiters {
  explicit Waiters(asio::io_context& io, int n) : signal(io.get_executor()), rounds(n, 0) {
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          io,
          [this, i]() -> asio::awaitable<void> {
            while (tickets == 0) {
              const bool woken = co_await signal.wait();
              ++rounds[i];
              if (!woken)
                co_return;
            }
            --tickets;
            ++done;
          },
          asio::detached);
    }
  }
  Signal signal;
  int tickets = 0;
  int done = 0;
  std::vector<int> rounds;
};

// Runs what is ready, but at most `limit` handlers, so waiters that wake each other without end
// show as a count instead of a hang.
void poll_at_most(asio::io_context& io, int limit = 10000) {
  io.restart();
  for (int i = 0; i < limit && io.poll_one() > 0; ++i) {
  }
}

TEST(Signal, WaitersDoNotWakeEachOther) {
  // Many waiters start and stay blocked: no wait ends until something notifies.
  for (const int n : {2, 3, 64}) {
    SCOPED_TRACE(n);
    asio::io_context io;
    Waiters w(io, n);
    poll_at_most(io);
    EXPECT_EQ(w.signal.wakeups(), 0u);
    EXPECT_EQ(std::accumulate(w.rounds.begin(), w.rounds.end(), 0), 0);  // returns from wait()
  }
}

TEST(Signal, NotifyWakesEveryWaiterOnceAndNotifyOneWakesOne) {
  struct Row {
    const char* name;
    bool one;
    int tickets;
    int want_done;
    std::uint64_t want_wakeups;
  };
  const Row rows[] = {
      {"notify, room for all", false, 8, 8, 8},
      {"notify, room for two: the rest wait again", false, 2, 2, 8},
      {"notify_one wakes the first waiter only", true, 8, 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    Waiters w(io, 8);
    poll_at_most(io);
    w.tickets = row.tickets;
    if (row.one)
      w.signal.notify_one();
    else
      w.signal.notify();
    poll_at_most(io);
    EXPECT_EQ(w.done, row.want_done);
    EXPECT_EQ(w.signal.wakeups(), row.want_wakeups);
    for (const int r : w.rounds)
      EXPECT_LE(r, 1);  // one notify, at most one return from wait() per waiter
    // The ones left still wait and end on the next notify.
    w.tickets = 8;
    w.signal.notify();
    poll_at_most(io);
    EXPECT_EQ(w.done, 8);
  }
}

TEST(Signal, ACancelledWaitEndsAloneAndReportsIt) {
  asio::io_context io;
  Signal signal(io.get_executor());
  asio::cancellation_signal cancel;
  std::optional<bool> first;
  std::optional<bool> second;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first = co_await signal.wait(); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { second = co_await signal.wait(); }, asio::detached);
  poll_at_most(io);
  cancel.emit(asio::cancellation_type::terminal);
  poll_at_most(io);
  EXPECT_EQ(first, false);
  EXPECT_FALSE(second.has_value());
  signal.notify();
  poll_at_most(io);
  EXPECT_EQ(second, true);
}

}  // namespace
}  // namespace halvo::libp2p::detail
