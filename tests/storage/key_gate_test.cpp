// The key gate between a change of the storage key and the store steps that use the key, with
// real threads: a step waits while a change runs, a change waits for every step, and a step
// that asks for a second hold while a change waits gets it at once.
#include "storage/key_gate.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace halvo::storage {
namespace {

// Yields until `gate` has `n` waiters (bounded, so that a broken gate fails instead of hanging).
bool wait_for_waiters(const KeyGate& gate, std::size_t n) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gate.waiters() < n && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  return gate.waiters() >= n;
}

TEST(KeyGateTest, HoldsAreCountedAndAMissingGateHoldsNothing) {
  auto gate = std::make_shared<KeyGate>();
  {
    KeyHold first = KeyGate::share(gate);
    KeyHold second = KeyGate::share(gate);
    EXPECT_EQ(gate->holders(), 2U);
    KeyHold moved = std::move(first);
    EXPECT_EQ(gate->holders(), 2U);
    second = KeyHold();
    EXPECT_EQ(gate->holders(), 1U);
  }
  EXPECT_EQ(gate->holders(), 0U);
  KeyHold none = KeyGate::share(nullptr);
  KeyChange no_change = KeyGate::change(nullptr);
  EXPECT_EQ(gate->holders(), 0U);
}

TEST(KeyGateTest, AStepWaitsWhileAChangeRuns) {
  auto gate = std::make_shared<KeyGate>();
  std::atomic<bool> stored{false};
  std::optional<KeyChange> change(KeyGate::change(gate));
  std::thread step([&] {
    KeyHold hold = KeyGate::share(gate);
    stored = true;
  });
  ASSERT_TRUE(wait_for_waiters(*gate, 1));
  EXPECT_FALSE(stored);
  change.reset();
  step.join();
  EXPECT_TRUE(stored);
  EXPECT_EQ(gate->holders(), 0U);
}

TEST(KeyGateTest, AChangeWaitsForEveryStepAndNeverBlocksASecondHold) {
  auto gate = std::make_shared<KeyGate>();
  std::optional<KeyHold> step(KeyGate::share(gate));
  std::atomic<bool> changed{false};
  std::thread change([&] {
    KeyChange held = KeyGate::change(gate);
    changed = true;
    EXPECT_EQ(gate->holders(), 0U);
  });
  ASSERT_TRUE(wait_for_waiters(*gate, 1));
  // The step asks for a second hold (a command whose reply comes from a node step): it gets it
  // although the change waits, or neither could go on.
  std::optional<KeyHold> nested(KeyGate::share(gate));
  EXPECT_EQ(gate->holders(), 2U);
  EXPECT_FALSE(changed);
  nested.reset();
  EXPECT_FALSE(changed);
  step.reset();
  change.join();
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace halvo::storage
