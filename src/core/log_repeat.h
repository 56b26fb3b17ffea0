// Holding back repeated log events: a failure that recurs on every tick (an unreachable helper
// host, a refused dial) would otherwise fill the log with one identical line after another.
//
// The first event of a run is written; identical events after it are counted instead, and the
// next one past the hold interval is written with the number held back. The interval starts at
// one minute and doubles with each line written, up to an hour, so a failure that never stops
// costs about one line an hour. A run ends when the event has not recurred for an hour; the next
// one is written at once. Events are identical when target, level and text (message and fields)
// are. Thread-safe; the clock outlives the gate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"

namespace halvo::core {

class LogRepeatGate {
 public:
  struct Options {
    std::chrono::seconds first_interval{60};
    std::chrono::seconds max_interval{3600};
    std::size_t max_events = 512;  // distinct events remembered; the least recent goes first
  };

  explicit LogRepeatGate(const Clock& clock) : LogRepeatGate(clock, Options{}) {}
  LogRepeatGate(const Clock& clock, Options options) : clock_(clock), options_(options) {}

  // None: hold the event back. Otherwise write it, noting the given number of identical events
  // held back since the last one written (0 for none).
  [[nodiscard]] std::optional<std::uint64_t> admit(std::string_view event);

 private:
  struct Run {
    std::chrono::steady_clock::time_point last_seen;
    std::chrono::steady_clock::time_point next_written;
    std::chrono::seconds interval;
    std::uint64_t held = 0;
  };

  void forget_least_recent();

  const Clock& clock_;
  Options options_;
  std::mutex mutex_;                           // guards runs_
  std::unordered_map<std::string, Run> runs_;  // by event
};

// From now on the installed logger holds back repeated events at info and above on `clock`
// (which outlives the process's logging); debug and trace events, asked for on purpose, are
// always written whole, and a written repeat carries "repeated=N", the number held back before
// it. Returns whether it took effect: not when no logger is installed or it already holds events
// back.
bool hold_back_repeated_log_events(const Clock& clock);

}  // namespace halvo::core
