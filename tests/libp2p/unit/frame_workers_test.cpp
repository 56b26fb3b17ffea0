#include "libp2p/detail/frame_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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
            if (i >= count || lane < kCallerLane || lane >= kLanes)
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
// takes waits until an index has run on a worker's lane, so the caller cannot take them all
// (a worker that never came would leave it waiting, up to a generous bound against a hang).
TEST(FrameWorkers, AWorkerTakesIndicesOfTheBatchOnItsOwnLane) {
  const IgnoreMachineLoad ignore;
  // Workers that started (and a pool that is not resting after a slow hand-over elsewhere).
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (idle_workers() == 0 && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::yield();
  std::atomic<int> worker_runs{0};
  auto work = [&](std::size_t, int lane) {
    if (lane != kCallerLane) {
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

// A task offered while every worker only helps with a batch is taken: a helper leaves the batch
// after the index it runs, and the batch's caller runs what is left, every index once. The
// caller's own index waits for the task and the workers' indices for the offer, so with helpers
// that never left (or an offer refused while no worker is free) the task would not run.
TEST(FrameWorkers, ATaskGoesBeforeHelpingWithABatch) {
  const IgnoreMachineLoad ignore;
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (idle_workers() < static_cast<std::size_t>(kWorkers) &&
         std::chrono::steady_clock::now() < ready_by)
    std::this_thread::yield();
  constexpr std::size_t kCount = 64;
  std::vector<std::atomic<int>> runs(kCount);
  std::atomic<int> helping{0};
  std::atomic<bool> offered{false};
  std::atomic<bool> task_ran{false};
  auto wait_for = [](const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  };
  auto work = [&](std::size_t index, int lane) {
    if (lane == kCallerLane) {
      wait_for(task_ran);
    } else if (!offered.load()) {
      helping.fetch_add(1);
      wait_for(offered);
    }
    runs[index].fetch_add(1);
  };
  std::thread caller([&] { share_frames(kCount, work); });
  const auto helped_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (helping.load() < kWorkers && std::chrono::steady_clock::now() < helped_by)
    std::this_thread::yield();
  ASSERT_EQ(helping.load(), kWorkers) << "the workers did not help with the batch";
  EXPECT_EQ(idle_workers(), static_cast<std::size_t>(kWorkers));
  std::move_only_function<void()> task = [&] { task_ran.store(true); };
  const bool taken = run_on_idle_worker(task);
  offered.store(true);
  if (!taken)
    task();  // as a caller would: the batch then ends
  caller.join();
  EXPECT_TRUE(taken) << "a task was refused while the workers only helped with a batch";
  for (std::size_t i = 0; i < kCount; ++i)
    EXPECT_EQ(runs[i].load(), 1) << "index " << i;
}

// A batch hands out each index once it has run, whatever its size and while several callers
// use the workers at once: every index runs exactly once, and has run when wait returns for it.
TEST(FrameWorkers, ABatchIndexHasRunWhenItsWaitReturns) {
  const IgnoreMachineLoad ignore;
  const std::vector<std::size_t> counts = {1, 2, 3, 17, 32};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      FrameBatch batch;
      for (int round = 0; round < 50; ++round) {
        for (const std::size_t count : counts) {
          std::vector<std::atomic<int>> runs(count);
          auto work = [](void* context, std::size_t i, int) {
            static_cast<std::vector<std::atomic<int>>*>(context)->at(i).fetch_add(1);
          };
          batch.start(count, work, &runs);
          for (std::size_t i = 0; i < count; ++i) {
            batch.wait(i);
            if (runs[i].load() != 1)
              wrong.fetch_add(1);
          }
          batch.finish();
          for (std::size_t i = 0; i < count; ++i) {
            if (runs[i].load() != 1)
              wrong.fetch_add(1);
          }
        }
      }
    });
  }
  for (auto& t : callers)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The caller of a batch gets the first index while a worker still runs a later one: the
// worker's second index waits until the caller has the first (a batch waited for whole would
// keep the caller from it until the generous bound ran out).
TEST(FrameWorkers, ABatchsFirstIndexIsHandedOutWhileAWorkerRunsALaterOne) {
  const IgnoreMachineLoad ignore;
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (idle_workers() == 0 && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::yield();
  struct Context {
    std::atomic<int> worker_runs{0};
    std::atomic<bool> caller_has_first{false};
    std::atomic<bool> released_by_caller{false};
  } context;
  auto work = [](void* raw, std::size_t i, int lane) {
    auto& c = *static_cast<Context*>(raw);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    if (lane != kCallerLane) {
      c.worker_runs.fetch_add(1);
      if (i == 1) {
        while (!c.caller_has_first.load() && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        c.released_by_caller.store(c.caller_has_first.load());
      }
      return;
    }
    // The caller's lane waits for the worker to come, so that it cannot run them all alone.
    while (c.worker_runs.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  };
  FrameBatch batch;
  batch.start(4, work, &context);
  batch.wait(0);
  context.caller_has_first.store(true);
  for (std::size_t i = 1; i < 4; ++i)
    batch.wait(i);
  batch.finish();
  ASSERT_GE(context.worker_runs.load(), 1);
  EXPECT_TRUE(context.released_by_caller.load());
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
    if (lane != kCallerLane)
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
