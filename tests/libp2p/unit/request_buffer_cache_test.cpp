#include "libp2p/request_buffer_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/clock.h"
#include "libp2p/memory_return.h"

namespace halvo::libp2p {
namespace {

using namespace std::chrono_literals;

core::Bytes with_capacity(std::size_t capacity) {
  core::Bytes out;
  out.reserve(capacity);
  out.assign(100, 7);  // contents the next taker must not see
  return out;
}

// What is kept and what a take finds: the smallest kept buffer that holds the request and is not
// more than four times its size, emptied; nothing below the minimum; nothing past the bound.
TEST(RequestBufferCache, KeepsLargeBuffersWithinItsBoundAndHandsOutTheSmallestThatFits) {
  constexpr std::size_t kMin = kRequestBufferCacheMinimum;
  struct Row {
    const char* name;
    std::vector<std::size_t> given;  // capacities given back, in order
    std::size_t asked;
    std::size_t at_most;
    std::size_t expected;  // capacity of the buffer taken, 0: none
    std::size_t left;      // bytes still kept after the take
  };
  const Row rows[] = {
      {"nothing kept", {}, kMin, SIZE_MAX, 0, 0},
      {"a small buffer is not kept", {kMin - 1}, 1000, SIZE_MAX, 0, 0},
      {"a large one fits", {400000}, 350000, SIZE_MAX, 400000, 0},
      {"too small for the request", {400000}, 400001, SIZE_MAX, 0, 400000},
      {"far too large for the request", {400000}, 99999, SIZE_MAX, 0, 400000},
      {"four times the request still fits", {400000}, 100000, SIZE_MAX, 400000, 0},
      {"past what the caller may hold", {400000}, 350000, 399999, 0, 400000},
      {"the smallest that fits", {800000, 360000, 500000}, 350000, SIZE_MAX, 360000, 1300000},
      {"past the bound, the rest is freed", std::vector<std::size_t>(30, 350000), 350000, SIZE_MAX,
       350000, (kRequestBufferCacheBytes / 350000 - 1) * 350000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RequestBufferCache cache;
    for (const std::size_t capacity : row.given) {
      cache.give_back(with_capacity(capacity));
    }
    EXPECT_LE(cache.idle_bytes(), kRequestBufferCacheBytes);
    const core::Bytes taken = cache.take(row.asked, row.at_most);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(taken.capacity(), row.expected);
    EXPECT_EQ(cache.idle_bytes(), row.left);
  }
}

// The memory return empties the cache before each trim, so that its pages go back with the trim.
TEST(RequestBufferCache, ATrimOfTheMemoryReturnDropsWhatIsKept) {
  boost::asio::io_context io;
  core::ManualClock clock;
  auto memory = MemoryReturn::create(io.get_executor(), io.get_executor(), clock);
  auto cache = std::make_shared<RequestBufferCache>();
  memory->before_each_trim([cache] { (void)cache->drop_all(); });
  cache->give_back(with_capacity(400000));
  cache->give_back(with_capacity(500000));
  ASSERT_EQ(cache->idle_bytes(), 900000u);

  memory->released(kMemoryReturnThreshold);
  clock.advance(kMemoryReturnDelay);
  for (int i = 0; i < 200 && memory->trims() < 1; ++i) {
    io.restart();
    io.run_for(1ms);
  }
  ASSERT_EQ(memory->trims(), 1u);
  EXPECT_EQ(cache->idle_bytes(), 0u);
  EXPECT_EQ(cache->take(350000).capacity(), 0u);
}

}  // namespace
}  // namespace halvo::libp2p
