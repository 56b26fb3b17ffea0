// A test's hand on one call engine: operations awaited in turn, and the engine's events kept
// in order for the test to read.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "shell/gtk/calls/call_engine.h"

namespace halvo::shell::testing {

struct OpResult {
  bool ok = false;
  boost::json::value value;
};

class CallDriver {
 public:
  explicit CallDriver(CallEngineOptions options);

  [[nodiscard]] bool ready() const { return engine_ != nullptr; }
  [[nodiscard]] const std::string& error() const { return error_; }

  // Runs one operation and waits (at most 20 s) for its answer.
  OpResult call(const std::string& op, boost::json::object args);
  // The next event, waiting at most `wait`; null when none came.
  std::optional<boost::json::object> next_event(std::chrono::milliseconds wait);

  void reset() { engine_.reset(); }

 private:
  std::mutex mutex_;  // guards events_
  std::condition_variable cv_;
  std::deque<std::string> events_;
  std::unique_ptr<CallEngine> engine_;
  std::string error_;
};

}  // namespace halvo::shell::testing
