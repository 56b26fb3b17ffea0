// SIGINT and SIGTERM end the program like the tray's quit item. The signal handler only writes a
// byte to a pipe (async-signal-safe); a waiter thread with an owner reads it and runs the stop
// callback off the signal context.
#pragma once

#include <functional>
#include <thread>

namespace halvo::app {

// Installs the handlers of SIGINT and SIGTERM and makes their pipe; call once, early. A signal
// that arrives before a waiter runs is kept in the pipe for it. When the pipe cannot be made the
// signals keep their default action, and false is returned.
bool install_stop_signal_handlers();

// Owns the thread that waits for a stop signal. The callback runs on that thread, at most once,
// for the first signal. stop() (and the destructor) wakes the thread and joins it: once it
// returns the callback is neither running nor going to run, so what the callback touches need
// only outlive stop().
class StopSignalWaiter {
 public:
  explicit StopSignalWaiter(std::function<void()> on_stop);
  ~StopSignalWaiter();
  StopSignalWaiter(const StopSignalWaiter&) = delete;
  StopSignalWaiter& operator=(const StopSignalWaiter&) = delete;

  void stop();

 private:
  int wake_[2] = {-1, -1};  // written by stop(), read by the thread
  std::thread thread_;
};

}  // namespace halvo::app
