// The bounded worker kit: a job runs or is ended at stop exactly once, a full queue or a stopped
// kit hands the job back as a value, join waits for the running job, and what a job throws is
// logged without ending its thread.
#include "core/bounded_workers.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/captured_console.h"

namespace halvo::core {
namespace {

using namespace std::chrono_literals;

// Holds the jobs that run until released, and notes every call of every job.
struct Board {
  std::mutex mutex;  // guards every member
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  std::vector<std::pair<int, JobTurn>> calls;
  std::vector<std::string> thread_names;

  BoundedWorkers::Job job(int n, bool held) {
    return [this, n, held](JobTurn turn) {
      std::unique_lock lock(mutex);
      calls.emplace_back(n, turn);
      if (turn == JobTurn::Run) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_names.emplace_back(name);
        ++running;
        changed.notify_all();
        if (held)
          changed.wait(lock, [&] { return open; });
      }
    };
  }
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return running >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::vector<std::pair<int, JobTurn>> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST(BoundedWorkers, AFullQueueHandsTheJobBackUncalled) {
  Board board;
  BoundedWorkers workers("halvo-test-", 2, 2);
  ASSERT_TRUE(workers.post(board.job(0, true)).has_value());
  ASSERT_TRUE(workers.post(board.job(1, true)).has_value());
  ASSERT_TRUE(board.wait_running(2));
  // Both threads are held: two jobs wait, the next one is refused here and now.
  ASSERT_TRUE(workers.post(board.job(2, false)).has_value());
  ASSERT_TRUE(workers.post(board.job(3, false)).has_value());
  auto refused = workers.post(board.job(4, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, JobTurn::Full);
  {
    std::lock_guard lock(board.mutex);
    ASSERT_EQ(board.calls.size(), 2u);  // the refused job was not called
    // No third thread for the waiting jobs: the limit holds.
    EXPECT_EQ(std::set<std::string>(board.thread_names.begin(), board.thread_names.end()),
              (std::set<std::string>{"halvo-test-0", "halvo-test-1"}));
  }
  board.release();
  ASSERT_TRUE(board.wait_running(4));  // the waiting jobs run once a thread is free
  workers.join();
  refused.error().job(JobTurn::Full);  // the caller answers it
  const auto calls = board.seen();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls.back(), std::make_pair(4, JobTurn::Full));
  std::set<int> ran;
  for (const auto& [n, turn] : calls)
    if (turn == JobTurn::Run)
      ran.insert(n);
  EXPECT_EQ(ran, (std::set<int>{0, 1, 2, 3}));
}

TEST(BoundedWorkers, StopEndsWaitingJobsJoinWaitsForTheRunningOneLaterWorkIsRefused) {
  Board board;
  BoundedWorkers workers("halvo-test-", 1, 4);
  ASSERT_TRUE(workers.post(board.job(0, true)).has_value());
  ASSERT_TRUE(board.wait_running(1));
  ASSERT_TRUE(workers.post(board.job(1, false)).has_value());
  workers.stop();  // does not wait for job 0
  EXPECT_EQ(board.seen(),
            (std::vector<std::pair<int, JobTurn>>{{0, JobTurn::Run}, {1, JobTurn::Stopped}}));
  auto late = workers.post(board.job(2, false));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().reason, JobTurn::Stopped);
  std::atomic<bool> joined = false;
  std::thread joiner([&] {
    workers.join();
    joined = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(joined.load()) << "join returned while a job was still running";
  board.release();
  joiner.join();
  EXPECT_TRUE(joined.load());
  EXPECT_EQ(board.seen().size(), 2u);  // job 2 came back uncalled; the others once each
}

TEST(BoundedWorkers, AKitDestroyedByItsOwnJobEndsItsThreads) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  auto workers = std::make_shared<BoundedWorkers>("halvo-test-", 2, 4);
  ASSERT_TRUE(workers
                  ->post([owner = workers, &mutex, &changed, &done](JobTurn) mutable {
                    owner.reset();  // not the last owner yet
                    std::lock_guard lock(mutex);
                    done = true;
                    changed.notify_all();
                  })
                  .has_value());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return done; }));
  }
  // The job's copy may still be alive; the kit ends whichever owner goes last.
  std::weak_ptr<BoundedWorkers> watch = workers;
  auto last = std::make_shared<std::shared_ptr<BoundedWorkers>>(std::move(workers));
  ASSERT_TRUE((*last)->post([last](JobTurn) mutable { last->reset(); }).has_value());
  last.reset();
  for (int i = 0; i < 3000 && !watch.expired(); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

class BoundedWorkersLog : public CapturedConsole {
 protected:
  void SetUp() override {
    LogSettings settings;
    settings.console_colour = false;
    install(settings);
  }
};

TEST_F(BoundedWorkersLog, AThrowingJobIsLoggedAndItsThreadRunsTheNextJob) {
  Board board;
  {
    BoundedWorkers workers("halvo-test-", 1, 4);
    ASSERT_TRUE(workers.post([](JobTurn) { throw std::runtime_error("socket gone"); }).has_value());
    ASSERT_TRUE(workers.post(board.job(1, false)).has_value());
    ASSERT_TRUE(board.wait_running(1));
  }
  const std::string text = console_text();
  EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("workers=halvo-test-"), std::string::npos) << text;
  EXPECT_NE(text.find("err=\"socket gone\""), std::string::npos) << text;
  EXPECT_EQ(board.thread_names, (std::vector<std::string>{"halvo-test-0"}));
}

}  // namespace
}  // namespace halvo::core
