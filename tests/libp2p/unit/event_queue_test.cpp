#include "libp2p/detail/event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace halvo::libp2p::detail {
namespace {

// Each pattern is a list of steps: how many items to push, then how many to take (by pop(), or
// by front() and drop_front()). The queue must hand out exactly what a std::deque would, move-only
// items included, and its storage must stay within a small multiple of the most items queued at
// once, also when it is never empty at the moment it is taken from.
TEST(EventQueue, HandsOutInOrderWithStorageBoundedByWhatIsQueued) {
  struct Step {
    int push;
    int take;
  };
  struct Pattern {
    const char* name;
    Step first;               // once
    std::vector<Step> steps;  // then, `repeat` times over
    int repeat;
  };
  const std::vector<Pattern> patterns = {
      {"one at a time", {0, 0}, {{1, 1}}, 500},
      {"bursts drained", {0, 0}, {{40, 40}}, 20},
      {"never empty when taken from", {1, 0}, {{2, 1}, {1, 2}}, 400},
      {"a backlog that grows, then drains", {0, 0}, {{3, 1}}, 300},
      {"a backlog kept at about 100", {100, 0}, {{1, 1}}, 1000},
      {"a backlog of 3000 that shrinks to a few", {3000, 0}, {{1, 10}}, 299},
  };
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    EventQueue<std::unique_ptr<std::string>> queue;
    std::deque<std::string> expected;
    std::size_t most_queued = 0;
    int next = 0;
    int taken = 0;
    auto check_take = [&] {
      ASSERT_FALSE(queue.empty());
      ASSERT_EQ(queue.size(), expected.size());
      // Every other item is taken in two steps: moved out of its place, then the place dropped.
      std::unique_ptr<std::string> item;
      if (taken++ % 2 == 0) {
        item = queue.pop();
      } else {
        item = std::move(queue.front());
        queue.drop_front();
      }
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(*item, expected.front());
      expected.pop_front();
    };
    std::vector<Step> steps{pattern.first};
    for (int r = 0; r < pattern.repeat; ++r)
      steps.insert(steps.end(), pattern.steps.begin(), pattern.steps.end());
    for (const Step& step : steps) {
      for (int i = 0; i < step.push; ++i) {
        const std::string value = std::to_string(next++);
        queue.push(std::make_unique<std::string>(value));
        expected.push_back(value);
      }
      most_queued = std::max(most_queued, expected.size());
      for (int i = 0; i < step.take && !expected.empty(); ++i)
        check_take();
      EXPECT_LE(queue.capacity(), 4 * most_queued + 64);
    }
    // Taken down to a few, a backlog that was large holds little more room than it needs.
    EXPECT_LE(queue.capacity(), 8 * expected.size() + 64);
    while (!expected.empty())
      check_take();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.size(), 0U);
    // Drained, it keeps a small queue's storage for the next items, and gives back what a
    // backlog grew.
    const std::size_t kept = queue.capacity();
    EXPECT_LE(kept, 64U);
    queue.push(std::make_unique<std::string>("after"));
    EXPECT_EQ(queue.capacity(), std::max<std::size_t>(kept, 1));
    EXPECT_EQ(*queue.pop(), "after");
  }
}

}  // namespace
}  // namespace halvo::libp2p::detail
