#include "libp2p/detail/frame_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace halvo::libp2p::detail {
namespace {

// The tests that need the workers run on a shared machine whose load may send the pool to rest.
struct IgnoreMachineLoad {
  IgnoreMachineLoad() { heed_machine_load(false); }
  ~IgnoreMachineLoad() { heed_machine_load(true); }
};

// Every index of a batch runs exactly once and has run when the call returns, whatever the
// batch's size, also while several threads share their batches with the same workers at once.
TEST(FrameWorkers, EveryIndexRunsOnceBeforeTheCallReturns) {
  const std::vector<std::size_t> counts = {0, 1, 2, 3, 17, 1000};
  for (const std::size_t count : counts) {
    SCOPED_TRACE(::testing::Message() << count << " indices");
    constexpr int kCallers = 4;
    constexpr int kRounds = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          auto runs = std::make_unique<std::atomic<int>[]>(count);
          std::atomic<int> bad_lane{0};
          auto work = [&](std::size_t i, int lane) {
            if (i >= count || (lane != kCallerLane && lane != kWorkerLane))
              bad_lane.fetch_add(1);
            else
              runs[i].fetch_add(1);
          };
          share_frames(count, work);
          for (std::size_t i = 0; i < count; ++i) {
            if (runs[i].load() != 1)
              wrong.fetch_add(1);
          }
          wrong.fetch_add(bad_lane.load());
        }
      });
    }
    for (auto& t : callers)
      t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

// A worker takes indices of the caller's batch beside it, on its own lane: each index the caller
// takes waits until an index has run on the worker's lane, so the caller cannot take them all
// (a worker that never came would leave it waiting, up to a generous bound against a hang).
TEST(FrameWorkers, AWorkerTakesIndicesOfTheBatchOnItsOwnLane) {
  const IgnoreMachineLoad ignore;
  // Workers that started (and a pool that is not resting after a slow hand-over elsewhere).
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (idle_workers() == 0 && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::yield();
  std::atomic<int> worker_runs{0};
  auto work = [&](std::size_t, int lane) {
    if (lane == kWorkerLane) {
      worker_runs.fetch_add(1);
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (worker_runs.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  };
  share_frames(8, work);
  EXPECT_GE(worker_runs.load(), 1);
}

// Slow hand-overs now and then leave the pool working; many in a row send it to rest: no worker
// is offered, a task stays with its caller and a batch runs on the caller's lane alone; after
// the rest the workers are offered again.
TEST(FrameWorkers, AfterManySlowHandOversCallersWorkAloneForAWhile) {
  const IgnoreMachineLoad ignore;
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (idle_workers() == 0 && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::yield();
  const auto fast = std::chrono::microseconds(10);
  const auto slow = std::chrono::milliseconds(5);
  // The window earlier tests began may hold slow hand-overs already: a window's worth of fast
  // ones ends it, so the rounds below start in a clean one.
  for (int i = 0; i < 64; ++i)
    note_hand_over(fast);
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 6; ++i)
      note_hand_over(slow);
    for (int i = 0; i < 64; ++i)
      note_hand_over(fast);
  }
  EXPECT_GT(idle_workers(), 0u) << "a few slow hand-overs among many sent the pool to rest";
  for (int i = 0; i < 64; ++i)
    note_hand_over(slow);
  EXPECT_EQ(idle_workers(), 0u);
  bool ran = false;
  std::move_only_function<void()> task = [&] { ran = true; };
  EXPECT_FALSE(run_on_idle_worker(task));
  ASSERT_TRUE(static_cast<bool>(task)) << "a refused task left its caller";
  std::atomic<int> worker_lane{0};
  auto work = [&](std::size_t, int lane) {
    if (lane == kWorkerLane)
      worker_lane.fetch_add(1);
  };
  share_frames(64, work);
  EXPECT_EQ(worker_lane.load(), 0);
  EXPECT_FALSE(ran);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (idle_workers() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_GT(idle_workers(), 0u);
}

}  // namespace
}  // namespace halvo::libp2p::detail
