#include "shell/loopback/page_threads.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/log.h"

namespace halvo::shell::detail {

namespace {

const core::Logger kLog{"halvo::shell::page_threads"};

// The runner the calling thread is, if any, and its owner.
thread_local const PageThreads* t_owner = nullptr;
thread_local void* t_runner = nullptr;

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void set_timer(int fd, std::chrono::nanoseconds after) noexcept {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(after.count() / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(after.count() % 1000000000);
  (void)::timerfd_settime(fd, 0, &when, nullptr);
}

void close_fd(int fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace

PageThreads::BusyGuard::BusyGuard(Runner* runner, std::chrono::microseconds after) noexcept
    : runner_(runner) {
  if (runner_ == nullptr) {
    return;
  }
  // Marked busy before the timer is looked at: a watcher that has just found the runner idle
  // and cleared `armed` either sees this mark or leaves the timer to be armed here.
  runner_->busy_since.store(now_ns());
  if (!runner_->armed.exchange(true)) {
    set_timer(runner_->timer_fd, after);
  }
}

PageThreads::BusyGuard::~BusyGuard() {
  if (runner_ != nullptr) {
    runner_->busy_since.store(-1);
  }
}

PageThreads::PageThreads(std::chrono::microseconds relief_after)
    : relief_after_(relief_after.count() > 0 ? relief_after : std::chrono::microseconds(1)),
      work_(context_.get_executor()) {
  bool watched = true;
  for (Runner& runner : runners_) {
    runner.timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    watched = watched && runner.timer_fd >= 0;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!watched || stop_fd_ < 0) {
    log_warn(kLog, "no watch on long page commands: the system refused its timers",
             {{"errno", errno}});
    for (Runner& runner : runners_) {
      close_fd(std::exchange(runner.timer_fd, -1));
    }
    close_fd(std::exchange(stop_fd_, -1));
  } else {
    watcher_ = std::thread([this] { watch(); });
  }
  for (Runner& runner : runners_) {
    runner.thread = std::thread([this, &runner] { run(runner); });
  }
}

PageThreads::~PageThreads() {
  join();
  for (Runner& runner : runners_) {
    close_fd(runner.timer_fd);
  }
  close_fd(stop_fd_);
}

PageThreads::BusyGuard PageThreads::busy() noexcept {
  auto* runner = t_owner == this ? static_cast<Runner*>(t_runner) : nullptr;
  return BusyGuard(runner != nullptr && runner->timer_fd >= 0 ? runner : nullptr, relief_after_);
}

void PageThreads::join() {
  work_.reset();
  for (Runner& runner : runners_) {
    if (runner.thread.joinable()) {
      runner.thread.join();
    }
  }
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof one);
    watcher_.join();
  }
}

void PageThreads::run(Runner& runner) {
  t_owner = this;
  t_runner = &runner;
  // A handler that throws ends run(); serving goes on, as the pages still need it.
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception& e) {
      log_warn(kLog, "a page handler failed", {{"err", e.what()}});
    } catch (...) {
      log_warn(kLog, "a page handler failed", {{"err", "unknown exception"}});
    }
  }
}

// Blocks until a runner's timer fires, then checks that runner.
void PageThreads::watch() {
  std::array<pollfd, kRunners + 1> fds{};
  for (std::size_t i = 0; i < kRunners; ++i) {
    fds[i] = {runners_[i].timer_fd, POLLIN, 0};
  }
  fds[kRunners] = {stop_fd_, POLLIN, 0};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      log_warn(kLog, "the watch on long page commands ended", {{"errno", errno}});
      return;
    }
    if (fds[kRunners].revents != 0) {
      return;
    }
    for (std::size_t i = 0; i < runners_.size(); ++i) {
      std::uint64_t expirations = 0;
      if (fds[i].revents != 0 && ::read(fds[i].fd, &expirations, sizeof expirations) > 0) {
        check(runners_[i]);
      }
    }
  }
}

// A runner in the same command for the whole bound gets relief: an empty handler posted from
// outside the io_context wakes a sleeping runner (or interrupts the one waiting for I/O), which
// then serves the sockets while the busy one is held. A runner in a younger command is watched
// for the rest of the bound; an idle one is left unwatched until its next command.
void PageThreads::check(Runner& runner) {
  runner.armed.store(false);
  const std::int64_t since = runner.busy_since.load();
  if (since < 0) {
    return;
  }
  const auto busy_for = std::chrono::nanoseconds(now_ns() - since);
  if (busy_for >= relief_after_) {
    boost::asio::post(context_, [] {});
    return;
  }
  if (!runner.armed.exchange(true)) {
    set_timer(runner.timer_fd, relief_after_ - busy_for);
  }
}

}  // namespace halvo::shell::detail
