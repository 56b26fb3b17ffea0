#include "libp2p/memory_return.h"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "core/clock.h"

namespace halvo::libp2p {
namespace {

using namespace std::chrono_literals;

// Runs the context until `trims` is reached or about 200 ms of real time has passed (the
// timer reads the manual clock in real steps of a millisecond).
void run_until(boost::asio::io_context& io, const MemoryReturn& memory, std::uint64_t trims) {
  for (int i = 0; i < 200 && memory.trims() < trims; ++i) {
    io.restart();
    io.run_for(1ms);
  }
}

// A trim follows a large release after the delay, covers what else is released meanwhile, and
// the next one waits out the gap however much is released.
TEST(MemoryReturn, TrimsOnceAfterALargeReleaseAndKeepsTheGap) {
  boost::asio::io_context io;
  core::ManualClock clock;
  auto memory = MemoryReturn::create(io.get_executor(), io.get_executor(), clock);
  memory->released(kMemoryReturnThreshold - 1);
  run_until(io, *memory, 1);
  EXPECT_EQ(memory->trims(), 0u);  // below the threshold: nothing scheduled

  memory->released(1);
  run_until(io, *memory, 1);
  EXPECT_EQ(memory->trims(), 0u);                 // the delay has not passed
  memory->released(10 * kMemoryReturnThreshold);  // the same burst: no second trim
  clock.advance(kMemoryReturnDelay);
  run_until(io, *memory, 1);
  EXPECT_EQ(memory->trims(), 1u);

  memory->released(kMemoryReturnThreshold);
  clock.advance(kMemoryReturnDelay);
  run_until(io, *memory, 2);
  EXPECT_EQ(memory->trims(), 1u);  // within the gap after the first
  clock.advance(kMemoryReturnGap - kMemoryReturnDelay);
  run_until(io, *memory, 2);
  EXPECT_EQ(memory->trims(), 2u);
  run_until(io, *memory, 3);
  EXPECT_EQ(memory->trims(), 2u);  // nothing released since
}

// What a burst's tail frees after the first trim, below the threshold, is trimmed when the gap
// ends; a smaller tail waits for the next burst.
TEST(MemoryReturn, ABurstsTailIsTrimmedWhenTheGapEnds) {
  boost::asio::io_context io;
  core::ManualClock clock;
  auto memory = MemoryReturn::create(io.get_executor(), io.get_executor(), clock);
  memory->released(kMemoryReturnThreshold);
  clock.advance(kMemoryReturnDelay);
  run_until(io, *memory, 1);
  ASSERT_EQ(memory->trims(), 1u);

  memory->released(kMemoryReturnTailThreshold);  // the tail, below the threshold
  run_until(io, *memory, 2);
  EXPECT_EQ(memory->trims(), 1u);  // the gap has not ended
  clock.advance(kMemoryReturnGap);
  run_until(io, *memory, 2);
  EXPECT_EQ(memory->trims(), 2u);

  memory->released(kMemoryReturnTailThreshold - 1);  // too little to be worth a trim
  clock.advance(kMemoryReturnGap);
  run_until(io, *memory, 3);
  EXPECT_EQ(memory->trims(), 2u);
  memory->released(kMemoryReturnThreshold);  // a new burst is trimmed as before
  clock.advance(kMemoryReturnDelay);
  run_until(io, *memory, 3);
  EXPECT_EQ(memory->trims(), 3u);
}

}  // namespace
}  // namespace halvo::libp2p
