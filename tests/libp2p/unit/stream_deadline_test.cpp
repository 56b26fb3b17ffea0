#include "libp2p/detail/stream_deadline.h"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/clock.h"
#include "libp2p/unit/pipe_fixture.h"

namespace halvo::libp2p {
namespace {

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
    auto deadline = std::make_unique<StreamDeadline>(*a, clock, std::chrono::seconds(10));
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

}  // namespace
}  // namespace halvo::libp2p
