// The threads of the loopback back end's pages: their WebSockets, their synchronous commands and
// the brief reads whose lane is free (CommandLanes::run_here_or_post) run on one io_context
// served by a few threads, of which normally only one is awake.
//
// A page's call is read, run and answered by one thread with no hand-off between threads. The
// io_context is told it has one thread, so a thread that takes work never wakes the other: a
// pool of two that wakes its second worker on every hand-off made the round trip 1.6 to 2 times
// as long (api_bench). The price is that a command that runs long
// holds up what waits on the io_context while the other thread sleeps: the pages' next calls,
// their answers and the events. So a command runs under a busy mark (busy()); one still running
// after `relief_after` makes a watcher thread wake a sleeping runner, which then serves the
// pages alongside; when that one is held by a long command in turn, the next is woken the same
// way. Long commands running at once hold the pages up only when they hold every runner (the
// states poll of a long chat beside a chat list refresh and a file export, say, still leave
// one).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace halvo::shell::detail {

class PageThreads {
  struct Runner;

 public:
  static constexpr std::chrono::milliseconds kReliefAfter{2};
  static constexpr std::size_t kRunners = 4;

  explicit PageThreads(std::chrono::microseconds relief_after = kReliefAfter);
  // Joins (see join()).
  ~PageThreads();
  PageThreads(const PageThreads&) = delete;
  PageThreads& operator=(const PageThreads&) = delete;

  [[nodiscard]] boost::asio::io_context& context() noexcept { return context_; }

  // Marks the calling thread busy for the guard's life. Has no effect on a thread that is not one
  // of these threads (or when the system refused the watch's timers: then nobody is woken).
  class BusyGuard {
   public:
    BusyGuard(Runner* runner, std::chrono::microseconds after) noexcept;
    ~BusyGuard();
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

   private:
    Runner* runner_;
  };
  [[nodiscard]] BusyGuard busy() noexcept;

  // Lets the threads end once the io_context has no work left, and waits for them. Idempotent.
  void join();

 private:
  // The watch's timer is armed by a command that finds it unarmed, not by every command (a pair
  // of timer calls costs about 3 us, a tenth of a round trip): when it fires, the watcher looks
  // at how long the runner has been in its current command, and arms it again for the rest of
  // the bound when that command is younger.
  struct Runner {
    int timer_fd = -1;
    std::atomic<std::int64_t> busy_since{-1};  // steady clock ns of the current command; -1 idle
    std::atomic<bool> armed{false};
    std::thread thread;
  };

  void run(Runner& runner);
  void watch();
  // What the watcher does when the runner's timer fired.
  void check(Runner& runner);

  std::chrono::microseconds relief_after_;
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::array<Runner, kRunners> runners_;
  int stop_fd_ = -1;  // an eventfd that ends the watcher
  std::thread watcher_;
};

}  // namespace halvo::shell::detail
