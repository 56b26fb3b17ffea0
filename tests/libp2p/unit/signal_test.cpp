#include "libp2p/detail/signal.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Inside a collecting step a notify resumes nobody: the waiters are queued, and run() resumes them
// afterwards in the order they waited, without a round of the event loop. A waiter that notifies
// another signal as it runs gets that one's waiter resumed by the same run(). Waiters of another
// executor are posted, as outside any step.
TEST(InlineWakeups, ResumeAfterTheStepInOrderAndChainWithoutTheEventLoop) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  Signal first(io.get_executor());
  Signal second(io.get_executor());
  InlineWakeups wakeups(io.get_executor());
  std::vector<std::string> log;
  auto wait_on = [&](Signal& signal, std::string name, Signal* then) -> asio::awaitable<void> {
    (void)co_await signal.wait();
    log.push_back(name);
    if (then != nullptr)
      then->notify();
  };
  asio::co_spawn(io, wait_on(first, "a", nullptr), asio::detached);
  asio::co_spawn(io, wait_on(first, "b", &second), asio::detached);
  asio::co_spawn(io, wait_on(second, "c", nullptr), asio::detached);
  asio::co_spawn(strand, wait_on(first, "on another strand", nullptr), asio::detached);
  poll_at_most(io);
  {
    const auto collecting = wakeups.collect();
    first.notify();
    EXPECT_TRUE(log.empty());  // not resumed inside notify
  }
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(wakeups.empty());
  wakeups.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(wakeups.empty());
  EXPECT_EQ(first.wakeups(), 3u);
  poll_at_most(io);
  EXPECT_EQ(log.back(), "on another strand");
}

// A run() inside another's run hands its waiters to the outer one, which resumes them after the
// waiter that is running; a waiter cancelled after it was queued resumes and reports the
// cancellation; what is queued when the collector goes is posted.
TEST(InlineWakeups, NestedRunsCancellationAndLeftovers) {
  asio::io_context io;
  Signal outer_signal(io.get_executor());
  Signal inner_signal(io.get_executor());
  InlineWakeups outer(io.get_executor());
  InlineWakeups inner(io.get_executor());
  std::vector<std::string> log;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await outer_signal.wait();
        {
          const auto collecting = inner.collect();
          inner_signal.notify();
        }
        inner.run();  // inside outer's run: handed over
        log.push_back("outer waiter done");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await inner_signal.wait();
        log.push_back("inner waiter");
      },
      asio::detached);
  asio::cancellation_signal cancel;
  std::optional<bool> cancelled_wait;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { cancelled_wait = co_await outer_signal.wait(); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  poll_at_most(io);
  {
    const auto collecting = outer.collect();
    outer_signal.notify();
  }
  // Cancelled once queued (the emit reaches the coroutine through its executor): it is resumed
  // by the run, and reports the cancellation.
  cancel.emit(asio::cancellation_type::terminal);
  poll_at_most(io);
  EXPECT_FALSE(cancelled_wait.has_value());
  outer.run();
  EXPECT_EQ(log, (std::vector<std::string>{"outer waiter done", "inner waiter"}));
  EXPECT_EQ(cancelled_wait, false);

  std::optional<bool> left;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { left = co_await outer_signal.wait(); }, asio::detached);
  poll_at_most(io);
  {
    InlineWakeups gone(io.get_executor());
    const auto collecting = gone.collect();
    outer_signal.notify();
  }
  EXPECT_FALSE(left.has_value());
  poll_at_most(io);
  EXPECT_EQ(left, true);
}

// A signal destroyed with waiters wakes them (they find their condition); a context shut down
// with waits pending destroys their coroutines, as it does a timer's pending wait.
TEST(Signal, DestructionWakesAndShutdownEndsPendingWaits) {
  {
    asio::io_context io;
    auto signal = std::make_unique<Signal>(io.get_executor());
    std::optional<bool> woken;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woken = co_await signal->wait(); }, asio::detached);
    poll_at_most(io);
    signal.reset();
    poll_at_most(io);
    EXPECT_EQ(woken, true);
  }
  auto frame_gone = std::make_shared<bool>(false);
  struct Guard {
    std::shared_ptr<bool> flag;
    ~Guard() { *flag = true; }
  };
  {
    asio::io_context io;
    Signal signal(io.get_executor());
    asio::co_spawn(
        io,
        [&signal, flag = frame_gone]() -> asio::awaitable<void> {
          const Guard guard{flag};
          (void)co_await signal.wait();
        },
        asio::detached);
    poll_at_most(io);
    EXPECT_FALSE(*frame_gone);
    io.stop();
  }
  EXPECT_TRUE(*frame_gone);
}

// Waits on a signal of its own, which ends with the coroutine.
asio::awaitable<void> wait_on_own(std::unique_ptr<Signal> signal, std::shared_ptr<int> ended) {
  (void)co_await signal->wait();
  ++*ended;
}

struct CountOnDestruction {
  std::shared_ptr<int> destroyed;
  ~CountOnDestruction() { ++*destroyed; }
};

asio::awaitable<void> wait_on_own_counted(std::unique_ptr<Signal> signal,
                                          std::shared_ptr<int> ended,
                                          std::shared_ptr<int> destroyed) {
  const CountOnDestruction guard{std::move(destroyed)};
  co_await wait_on_own(std::move(signal), std::move(ended));
}

// The context keeps its live signals in a list: with the newest, the oldest or one between them
// gone first (its coroutine woken and ended, which destroys it), the shutdown still ends the
// waits of every signal left.
TEST(Signal, ShutdownEndsTheWaitsOfEverySignalLeftWhicheverWentFirst) {
  for (const std::size_t gone : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {
    auto ended = std::make_shared<int>(0);
    auto destroyed = std::make_shared<int>(0);
    {
      asio::io_context io;
      std::vector<Signal*> signals;
      for (int i = 0; i < 5; ++i) {
        auto signal = std::make_unique<Signal>(io.get_executor());
        signals.push_back(signal.get());
        asio::co_spawn(io, wait_on_own_counted(std::move(signal), ended, destroyed),
                       asio::detached);
      }
      poll_at_most(io);
      signals[gone]->notify();
      poll_at_most(io);
      EXPECT_EQ(*ended, 1) << gone;
      EXPECT_EQ(*destroyed, 1) << gone;
    }
    EXPECT_EQ(*ended, 1) << gone;  // the others never woke
    EXPECT_EQ(*destroyed, 5) << gone;
  }
}

// Like wait_on_own_counted, but the signal's first waiter comes a few turns after it was made,
// and waits through wait_op.
asio::awaitable<void> wait_late_on_own(std::unique_ptr<Signal> signal, std::shared_ptr<int> ended,
                                       std::shared_ptr<int> destroyed) {
  const CountOnDestruction guard{std::move(destroyed)};
  for (int i = 0; i < 3; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await signal->wait_op();
  ++*ended;
}

// A signal joins its context's registry with its first waiter, and the registry found for a
// context is kept on the thread: contexts made one after the other here (the next often where
// the last one was) each end, at their shutdown, the waits of their own signals, whether the
// wait began at once or turns later, through wait() or wait_op(); a signal notified first ends
// alone, and one never waited on leaves nothing behind.
TEST(Signal, EachContextInTurnEndsTheWaitsOfItsOwnSignals) {
  for (int round = 0; round < 4; ++round) {
    auto ended = std::make_shared<int>(0);
    auto destroyed = std::make_shared<int>(0);
    {
      asio::io_context io;
      const Signal never_waited(io.get_executor());
      auto notified = std::make_unique<Signal>(io.get_executor());
      Signal* notified_raw = notified.get();
      asio::co_spawn(io, wait_on_own_counted(std::move(notified), ended, destroyed),
                     asio::detached);
      asio::co_spawn(
          io, wait_on_own_counted(std::make_unique<Signal>(io.get_executor()), ended, destroyed),
          asio::detached);
      asio::co_spawn(
          io, wait_late_on_own(std::make_unique<Signal>(io.get_executor()), ended, destroyed),
          asio::detached);
      poll_at_most(io);
      EXPECT_EQ(*destroyed, 0) << round;
      notified_raw->notify();
      poll_at_most(io);
      EXPECT_EQ(*ended, 1) << round;
      EXPECT_EQ(*destroyed, 1) << round;
    }
    EXPECT_EQ(*ended, 1) << round;
    EXPECT_EQ(*destroyed, 3) << round;
  }
}

}  // namespace
}  // namespace halvo::libp2p::detail
