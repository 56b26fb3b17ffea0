// The bytes every Yamux session of one node together holds received and unread, against one
// node-wide budget (kYamuxBufferedPerNode in yamux_limits.h).
//
// Each session bounds its own buffered bytes (YamuxConfig::max_buffered_bytes), but peer ids and
// connections cost an attacker little, so sixteen connections filling their streams' windows
// held 1.5 GB. Past this budget the session that holds the most is asked to reset its
// most-buffered stream, again until the node is back within the budget: the streams an attacker
// fills and never lets be read go first, while an honest stream that is being read holds little
// and goes on. What the sessions free is also counted towards handing memory back (MemoryReturn).
//
// Threading: sessions of several strands may share one budget; every member is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "libp2p/memory_return.h"
#include "libp2p/yamux_limits.h"

namespace halvo::libp2p {

class YamuxSession;

class YamuxNodeBudget {
 public:
  explicit YamuxNodeBudget(std::size_t limit = kYamuxBufferedPerNode,
                           std::shared_ptr<MemoryReturn> memory = nullptr)
      : limit_(limit), memory_(std::move(memory)) {}

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  [[nodiscard]] std::size_t held() const noexcept { return held_.load(); }
  [[nodiscard]] std::size_t peak() const noexcept { return peak_.load(); }
  [[nodiscard]] bool over() const noexcept { return held() > limit_; }
  // Streams reset to bring the node back within the budget.
  [[nodiscard]] std::uint64_t streams_shed() const noexcept { return shed_.load(); }

  void add(std::size_t n);
  void remove(std::size_t n);
  // Memory the sessions freed (received data, a whole session).
  void released(std::size_t n) {
    if (memory_)
      memory_->released(n);
  }

  void enroll(YamuxSession* session);
  void withdraw(YamuxSession* session);
  // Over the budget: asks the enrolled session that holds the most to reset its most-buffered
  // stream (on its own executor).
  void shed();
  void count_shed() { ++shed_; }

 private:
  const std::size_t limit_;
  std::shared_ptr<MemoryReturn> memory_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::uint64_t> shed_{0};
  std::mutex mutex_;
  std::vector<YamuxSession*> sessions_;  // guarded by mutex_
};

}  // namespace halvo::libp2p
