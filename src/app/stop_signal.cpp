#include "app/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace halvo::app {

namespace {

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  char byte = 1;
  [[maybe_unused]] auto written = ::write(stop_pipe[1], &byte, 1);
}

void set_stop_action(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Waits for a signal's byte or for the wake pipe; true for a signal.
bool wait_for_signal(int wake_fd) {
  pollfd fds[2] = {{stop_pipe[0], POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0 || fds[1].revents != 0) {
      return false;
    }
    if (fds[0].revents != 0) {
      char byte = 0;
      return ::read(stop_pipe[0], &byte, 1) == 1;
    }
  }
}

}  // namespace

bool install_stop_signal_handlers() {
  if (stop_pipe[0] >= 0) {
    return true;
  }
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    return false;
  }
  set_stop_action(on_stop_signal);
  return true;
}

StopSignalWaiter::StopSignalWaiter(std::function<void()> on_stop) {
  if (stop_pipe[0] < 0) {
    return;  // no handlers: nothing to wait for
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
    // Without a way to stop the waiter it cannot be started; a signal then ends the program the
    // default way instead of being swallowed by the pipe.
    set_stop_action(SIG_DFL);
    return;
  }
  try {
    thread_ = std::thread([wake_fd = wake_[0], on_stop = std::move(on_stop)] {
      if (wait_for_signal(wake_fd)) {
        on_stop();
      }
    });
  } catch (const std::system_error&) {
    stop();
    set_stop_action(SIG_DFL);
  }
}

StopSignalWaiter::~StopSignalWaiter() {
  stop();
}

void StopSignalWaiter::stop() {
  if (thread_.joinable()) {
    char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
}

}  // namespace halvo::app
