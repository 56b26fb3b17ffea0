#include "libp2p/detail/stream_deadline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/clock.h"
#include "libp2p/unit/pipe_fixture.h"

namespace halvo::libp2p {
namespace {

using detail::Deadline;
using detail::DeadlineQueue;
using detail::StreamDeadline;
using test::make_pipe;

// One read on a pipe end under a 10 s deadline on virtual time: what happens to the read, to
// the stream and to expired() when the peer answers in time, when it never does, and when the
// deadline is ended before it runs out.
TEST(StreamDeadline, EndsAWaitingReadOnlyWhenItsTimeRunsOut) {
  enum class Peer { AnswersInTime, NeverAnswers, NeverAnswersButDisarmed };
  for (const Peer peer : {Peer::AnswersInTime, Peer::NeverAnswers, Peer::NeverAnswersButDisarmed}) {
    SCOPED_TRACE(::testing::Message() << "case " << static_cast<int>(peer));
    asio::io_context io;
    core::ManualClock clock;
    auto [a, b] = make_pipe(io.get_executor());
    detail::DeadlineQueue queue(io.get_executor(), clock);
    auto deadline = std::make_unique<StreamDeadline>(*a, queue, std::chrono::seconds(10));
    std::optional<Expected<std::size_t>> read;
    std::uint8_t byte = 0;
    asio::co_spawn(
        io, [&]() -> Task<void> { read = co_await a->read_some(std::span(&byte, 1)); },
        asio::detached);
    io.poll();
    ASSERT_FALSE(read.has_value());
    if (peer == Peer::NeverAnswersButDisarmed)
      deadline->disarm();
    // Virtual time up to just before the deadline: nothing is ended yet.
    clock.advance(std::chrono::milliseconds(9990));
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(read.has_value());
    if (peer == Peer::AnswersInTime) {
      const std::uint8_t one = 7;
      ASSERT_TRUE(test::run_task(io, b->write(core::ByteView(&one, 1))).has_value());
      io.restart();
      io.poll();
      ASSERT_TRUE(read.has_value());
      // The operation is over: its owner ends the deadline, and the stream stays open.
      deadline->disarm();
    }
    clock.advance(std::chrono::seconds(1));
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    switch (peer) {
      case Peer::AnswersInTime:
        ASSERT_TRUE(read.has_value() && read->has_value());
        EXPECT_EQ(**read, 1u);
        EXPECT_EQ(byte, 7);
        EXPECT_FALSE(deadline->expired());
        ASSERT_TRUE(test::run_task(io, b->write(core::ByteView(&byte, 1))).has_value());
        EXPECT_TRUE(test::run_task(io, a->read_some(std::span(&byte, 1))).has_value());
        break;
      case Peer::NeverAnswers:
        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(read->has_value());
        EXPECT_TRUE(deadline->expired());
        break;
      case Peer::NeverAnswersButDisarmed:
        EXPECT_FALSE(read.has_value());
        EXPECT_FALSE(deadline->expired());
        break;
    }
    // Destroyed before the stream in every case, also while a read still waits.
    deadline.reset();
    a->reset();
    io.restart();
    io.poll();
  }
}

// A deadline of the queue's test fixture: records its name when it is called.
struct Named {
  Named(std::string n, std::vector<std::string>* c) : name(std::move(n)), calls(c) {}
  std::string name;
  std::vector<std::string>* calls;
  Deadline deadline;
  static void call(void* self) {
    auto& named = *static_cast<Named*>(self);
    named.calls->push_back(named.name);
  }
};

// Lets the queue's timer run after the virtual clock moved (its real steps are 1 ms).
void settle(asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
}

// Deadlines armed in any order on virtual time are called in time order, each once and only
// when its time has come; one ended (cancelled or destroyed) before its time is never called,
// and one armed earlier than the timer's wait still comes on time.
TEST(DeadlineQueue, CallsEachDeadlineOnceInTimeOrderUnlessEnded) {
  asio::io_context io;
  core::ManualClock clock;
  DeadlineQueue queue(io.get_executor(), clock);
  std::vector<std::string> calls;
  const auto t0 = clock.monotonic_now();
  auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  Named late("30", &calls);
  Named early("10", &calls);
  Named middle("20", &calls);
  Named cancelled("25", &calls);
  auto destroyed = std::make_unique<Named>("15", &calls);
  queue.arm(late.deadline, at(30), &Named::call, &late);
  queue.arm(middle.deadline, at(20), &Named::call, &middle);
  queue.arm(cancelled.deadline, at(25), &Named::call, &cancelled);
  queue.arm(destroyed->deadline, at(15), &Named::call, destroyed.get());
  settle(io);
  // Earlier than everything the timer waits for.
  queue.arm(early.deadline, at(10), &Named::call, &early);
  cancelled.deadline.cancel();
  destroyed.reset();
  EXPECT_FALSE(cancelled.deadline.armed());

  const struct {
    int advance_to;
    std::vector<std::string> called;
  } steps[] = {
      {9, {}},
      {10, {"10"}},
      {19, {"10"}},
      {26, {"10", "20"}},
      {40, {"10", "20", "30"}},
      {60, {"10", "20", "30"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.advance_to);
    clock.advance(at(step.advance_to) - clock.monotonic_now());
    settle(io);
    EXPECT_EQ(calls, step.called);
  }
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(late.deadline.armed());
}

// A callback may end another deadline and arm new ones (also on itself); destroying the queue
// ends what is still armed without calling it, and those deadlines may be destroyed later.
TEST(DeadlineQueue, CallbacksMayRearrangeTheQueueAndTheQueueMayGoFirst) {
  asio::io_context io;
  core::ManualClock clock;
  auto queue = std::make_unique<DeadlineQueue>(io.get_executor(), clock);
  std::vector<std::string> calls;
  const auto t0 = clock.monotonic_now();
  struct Rearranging {
    DeadlineQueue* queue;
    Deadline* to_cancel;
    Named* to_arm;
    std::chrono::steady_clock::time_point arm_at;
    Deadline deadline;
    std::vector<std::string>* calls;
    static void call(void* self) {
      auto& r = *static_cast<Rearranging*>(self);
      r.calls->push_back("first");
      r.to_cancel->cancel();
      r.queue->arm(r.to_arm->deadline, r.arm_at, &Named::call, r.to_arm);
    }
  };
  Named victim("victim", &calls);
  Named added("added", &calls);
  auto never = std::make_unique<Named>("never", &calls);
  Rearranging first{queue.get(), &victim.deadline, &added, t0 + std::chrono::seconds(5), {},
                    &calls};
  queue->arm(first.deadline, t0 + std::chrono::seconds(1), &Rearranging::call, &first);
  queue->arm(victim.deadline, t0 + std::chrono::seconds(2), &Named::call, &victim);
  queue->arm(never->deadline, t0 + std::chrono::seconds(60), &Named::call, never.get());
  clock.advance(std::chrono::seconds(3));
  settle(io);
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  clock.advance(std::chrono::seconds(3));
  settle(io);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
  EXPECT_TRUE(never->deadline.armed());
  queue.reset();
  EXPECT_FALSE(never->deadline.armed());
  clock.advance(std::chrono::seconds(100));
  settle(io);
  never.reset();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
}

}  // namespace
}  // namespace halvo::libp2p
