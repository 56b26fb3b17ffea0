#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "libp2p/detail/yamux_state.h"

namespace halvo::libp2p::detail {
namespace {

// Each pattern pushes and takes chunks in steps; the queue must hand them out in the order a
// std::deque would, whichever of its places holds the oldest, and the storage behind its first
// chunk must stay within a small multiple of the most chunks queued at once, also when it is
// never empty at the moment it is taken from (a stream read while it keeps receiving).
TEST(YamuxChunkQueue, HandsOutChunksInOrderWithStorageBoundedByWhatIsQueued) {
  struct Step {
    int push;
    int take;
  };
  struct Pattern {
    const char* name;
    Step first;
    std::vector<Step> steps;
    int repeat;
  };
  const std::vector<Pattern> patterns = {
      {"one chunk per stream", {0, 0}, {{1, 1}}, 200},
      {"two, then both taken", {0, 0}, {{2, 2}}, 100},
      {"never empty when taken from", {1, 0}, {{2, 1}, {1, 2}}, 400},
      {"one behind the reader", {2, 0}, {{1, 1}}, 2000},
      {"a backlog that grows, then drains", {0, 0}, {{3, 1}}, 300},
  };
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    YamuxChunkQueue queue;
    std::deque<std::size_t> expected;  // each chunk is told apart by its size
    std::size_t most_queued = 0;
    std::size_t next = 1;
    auto check_take = [&] {
      ASSERT_FALSE(queue.empty());
      ASSERT_EQ(queue.size(), expected.size());
      EXPECT_EQ(queue.front().size, expected.front());
      queue.pop_front();
      expected.pop_front();
    };
    std::vector<Step> steps{pattern.first};
    for (int r = 0; r < pattern.repeat; ++r)
      steps.insert(steps.end(), pattern.steps.begin(), pattern.steps.end());
    for (const Step& step : steps) {
      for (int i = 0; i < step.push; ++i) {
        queue.push_back(YamuxChunk(next));
        expected.push_back(next++);
      }
      most_queued = std::max(most_queued, expected.size());
      for (int i = 0; i < step.take && !expected.empty(); ++i)
        check_take();
      EXPECT_LE(queue.capacity(), 4 * most_queued + 64);
    }
    while (!expected.empty())
      check_take();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.size(), 0U);
  }
}

// One chunk at a time, as most streams receive, takes no storage beyond the queue itself; a
// cleared queue gives back what a backlog grew.
TEST(YamuxChunkQueue, OneChunkTakesNoStorageAndClearGivesBackABacklogs) {
  YamuxChunkQueue queue;
  for (std::size_t n = 1; n <= 10; ++n) {
    queue.push_back(YamuxChunk(n));
    EXPECT_EQ(queue.front().size, n);
    queue.pop_front();
  }
  EXPECT_EQ(queue.capacity(), 0U);
  for (std::size_t n = 1; n <= 100; ++n)
    queue.push_back(YamuxChunk(n));
  EXPECT_GE(queue.capacity(), 99U);
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.capacity(), 0U);
  queue.push_back(YamuxChunk(7));
  EXPECT_EQ(queue.size(), 1U);
  EXPECT_EQ(queue.front().size, 7U);
}

// A chunk's bytes survive every move the queue makes (into its first place, into the backlog,
// through the backlog's growth and compaction), whether they are held in the chunk itself or on
// the heap: sizes on both sides of the inline bound, each chunk filled with its own pattern.
TEST(YamuxChunkQueue, KeepsEveryChunksBytesOnBothSidesOfTheInlineBound) {
  const std::vector<std::size_t> sizes = {1, YamuxChunk::kInlineSize - 1, YamuxChunk::kInlineSize,
                                          YamuxChunk::kInlineSize + 1, 4096};
  auto fill = [](std::size_t size, std::size_t seed) {
    YamuxChunk chunk(size);
    for (std::size_t i = 0; i < size; ++i)
      chunk.span()[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return chunk;
  };
  auto intact = [](const YamuxChunk& chunk, std::size_t size, std::size_t seed) {
    if (chunk.size != size)
      return false;
    for (std::size_t i = 0; i < size; ++i) {
      if (chunk.data()[i] != static_cast<std::uint8_t>(seed * 31 + i))
        return false;
    }
    return true;
  };
  YamuxChunkQueue queue;
  std::deque<std::pair<std::size_t, std::size_t>> expected;  // size and seed
  std::size_t seed = 0;
  // A backlog that grows past the compaction point while it is taken from, one behind.
  for (int round = 0; round < 300; ++round) {
    for (int i = 0; i < 2; ++i) {
      const std::size_t size = sizes[seed % sizes.size()];
      queue.push_back(fill(size, seed));
      expected.emplace_back(size, seed++);
    }
    ASSERT_TRUE(intact(queue.front(), expected.front().first, expected.front().second))
        << "round " << round << ", chunk of " << expected.front().first << " bytes";
    queue.pop_front();
    expected.pop_front();
  }
  while (!expected.empty()) {
    ASSERT_TRUE(intact(queue.front(), expected.front().first, expected.front().second));
    queue.pop_front();
    expected.pop_front();
  }
}

}  // namespace
}  // namespace halvo::libp2p::detail
