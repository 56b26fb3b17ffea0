// The side job: work offered to another thread and taken back by the caller when no thread has
// started it, so the caller always gets its result, never waits on a busy executor, and no job
// outlives the scope that offered it.
#include "core/side_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace halvo::core {
namespace {

using namespace std::chrono_literals;

TEST(SideJobTest, RunsWhereverItIsStartedFirstAndAlwaysGivesItsResult) {
  enum class Executor { Idle, NeverRuns, Pool };
  struct Case {
    const char* name;
    Executor executor;
    bool taken_back;  // run on the taking thread
  };
  const Case cases[] = {
      // The executor's queue is not run before the take: the caller runs the job itself.
      {"queue not run", Executor::NeverRuns, true},
      // The executor runs it first, on its own thread, before the take.
      {"queue run first", Executor::Idle, false},
      // A pool thread holds it when it is taken: the caller waits for that run.
      {"running on a pool thread", Executor::Pool, false},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    std::promise<void> started;
    std::promise<void> release;
    auto release_future = release.get_future().share();
    std::atomic<int> runs{0};
    std::thread::id ran_on;
    auto work = [&, release_future]() -> std::string {
      ++runs;
      ran_on = std::this_thread::get_id();
      if (c.executor == Executor::Pool) {
        started.set_value();
        release_future.wait();
      }
      return "sealed";
    };
    std::optional<SideJob<std::string>> job;
    if (c.executor == Executor::Pool) {
      job.emplace(SideJob<std::string>::offer(pool.get_executor(), work));
      started.get_future().wait();
      // Taken while it runs there: the take waits for that run and never runs it again.
      std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        release.set_value();
      });
      EXPECT_EQ(job->take(), "sealed") << c.name;
      releaser.join();
    } else {
      job.emplace(SideJob<std::string>::offer(io.get_executor(), work));
      if (c.executor == Executor::Idle)
        std::thread([&] { io.run(); }).join();
      EXPECT_EQ(job->take(), "sealed") << c.name;
    }
    job.reset();
    io.restart();
    io.run();  // a job already taken back does not run again from the queue
    pool.join();
    EXPECT_EQ(runs.load(), 1) << c.name;
    EXPECT_EQ(ran_on == std::this_thread::get_id(), c.taken_back) << c.name;
  }
}

TEST(SideJobTest, AJobNeverOutlivesItsSideJob) {
  // Not taken and not started: dropped with its SideJob, never run later.
  {
    boost::asio::io_context io;
    std::atomic<int> runs{0};
    {
      auto job = SideJob<int>::offer(io.get_executor(), [&] { return ++runs; });
    }
    io.run();
    EXPECT_EQ(runs.load(), 0);
  }
  // Not taken but running: its SideJob's end waits for the run, so what it uses stays alive.
  {
    boost::asio::thread_pool pool(1);
    std::promise<void> started;
    std::atomic<bool> finished{false};
    {
      auto job = SideJob<int>::offer(pool.get_executor(), [&] {
        started.set_value();
        std::this_thread::sleep_for(30ms);
        finished = true;
        return 1;
      });
      started.get_future().wait();
    }
    EXPECT_TRUE(finished.load());
    pool.join();
  }
}

TEST(SideJobTest, AnExceptionOfTheJobReachesTheTaker) {
  boost::asio::io_context io;
  auto job = SideJob<int>::offer(io.get_executor(), []() -> int { throw std::runtime_error("x"); });
  io.run();
  EXPECT_THROW((void)job.take(), std::runtime_error);
}

}  // namespace
}  // namespace halvo::core
