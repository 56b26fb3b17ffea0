// What every Yamux session of one node together holds for its peers, against node-wide budgets:
// the bytes received and unread (kYamuxBufferedPerNode) and the inbound streams open
// (kYamuxInboundStreamsPerNode), both in yamux_limits.h.
//
// Each session bounds its own buffered bytes (YamuxConfig::max_buffered_bytes) and streams
// (max_streams), but peer ids and connections cost an attacker little: sixteen connections
// filling their streams' windows held 1.5 GB, and 8,000 streams that a peer opened and never
// sent on held 43 MB of stream state and handlers. Past a budget the address group (IPv4 /24,
// IPv6 /64, as for pending connections) whose sessions hold the most is found, and its session
// holding the most is asked to reset a stream: for bytes its most-buffered one, for streams its
// oldest inbound one, again until the node is back within the budget. The streams an attacker
// fills, or opens and holds, go first, from its own group, while an honest peer elsewhere (or
// with one connection in the attacker's group beside its many) holds little and goes on. What
// the sessions free is also counted towards handing memory back (MemoryReturn).
//
// Threading: sessions of several strands may share one budget; every member is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libp2p/memory_return.h"
#include "libp2p/yamux_limits.h"

namespace halvo::libp2p {

class YamuxSession;

class YamuxNodeBudget {
 public:
  explicit YamuxNodeBudget(std::size_t limit = kYamuxBufferedPerNode,
                           std::shared_ptr<MemoryReturn> memory = nullptr,
                           std::size_t stream_limit = kYamuxInboundStreamsPerNode)
      : limit_(limit), stream_limit_(stream_limit), memory_(std::move(memory)) {}

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  [[nodiscard]] std::size_t held() const noexcept { return held_.load(); }
  [[nodiscard]] std::size_t peak() const noexcept { return peak_.load(); }
  [[nodiscard]] bool over() const noexcept { return held() > limit_; }
  // Past half the budget receive windows stop growing (yamux_limits.h).
  [[nodiscard]] bool pressed() const noexcept { return held() > limit_ / 2; }
  // Streams reset to bring the node back within either budget.
  [[nodiscard]] std::uint64_t streams_shed() const noexcept { return shed_.load(); }

  void add(std::size_t n);
  void remove(std::size_t n);
  // Memory the sessions freed (received data, a whole session).
  void released(std::size_t n) {
    if (memory_)
      memory_->released(n);
  }

  // Inbound streams open over all sessions, and the most at once.
  [[nodiscard]] std::size_t stream_limit() const noexcept { return stream_limit_; }
  [[nodiscard]] std::size_t inbound_streams() const noexcept { return streams_.load(); }
  [[nodiscard]] std::size_t inbound_streams_peak() const noexcept { return streams_peak_.load(); }
  [[nodiscard]] bool streams_over() const noexcept { return inbound_streams() > stream_limit_; }
  // One more inbound stream of `opener`: always taken; past the stream budget the heaviest
  // group's session with the most inbound streams resets its oldest. True when that is the
  // opener, which then does so at once; any other is asked to (on its own executor).
  [[nodiscard]] bool stream_opened(const YamuxSession* opener);
  void stream_closed();

  // `group` is the key of the session's remote address group (yamux_budget_group).
  void enroll(YamuxSession* session, std::string group);
  void withdraw(YamuxSession* session);
  // Over the byte budget: asks the heaviest group's session that holds the most to reset its
  // most-buffered stream (on its own executor).
  void shed();
  // Past the stream budget: asks the heaviest group's session with the most inbound streams to
  // reset its oldest.
  void shed_streams();
  // A session asked to shed has run its turn (it asks again while the node is over).
  void shed_ran();
  void count_shed() { ++shed_; }

 private:
  enum class Measure { Bytes, Streams };
  struct Choice {
    std::shared_ptr<YamuxSession> session;  // kept alive; null when none holds any
    bool opener_sheds = false;              // `opener` gives way itself instead
  };
  // The enrolled session to shed from by `measure`: the one holding the most in the group
  // holding the most, or `opener` when it is of that group and holds at least its mean.
  Choice heaviest(Measure measure, const YamuxSession* opener = nullptr);

  const std::size_t limit_;
  const std::size_t stream_limit_;
  std::shared_ptr<MemoryReturn> memory_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> streams_{0};
  std::atomic<std::size_t> streams_peak_{0};
  std::atomic<std::uint64_t> shed_{0};
  // A session has been asked to shed and has not run its turn yet.
  std::atomic<bool> shed_pending_{false};
  std::atomic<bool> stream_shed_pending_{false};
  struct Enrolled {
    YamuxSession* session;
    std::string group;
  };
  std::mutex mutex_;
  std::vector<Enrolled> sessions_;  // guarded by mutex_
};

}  // namespace halvo::libp2p
