// Hands the allocator's free pages back to the system after the stack released a lot of memory
// at once (a burst of connections or of received data that closed).
//
// glibc keeps freed blocks in its arenas for later; pages in the middle of an arena that no live
// block uses stay resident until malloc_trim walks them. After a hostile peer's burst that is
// most of what the burst took (1.4 GB were still resident a minute after one). released() counts
// what callers let go; once kMemoryReturnThreshold bytes are counted, one malloc_trim runs on the
// given trim executor (a blocking pool: a trim of a large heap takes milliseconds) after a short
// delay, so that one trim covers the rest of the burst, and never sooner than kMemoryReturnGap
// after the previous one. When the gap after a trim ends with kMemoryReturnTailThreshold bytes
// or more released during it, the burst's tail is trimmed then too. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "core/clock.h"

namespace halvo::libp2p {

// Bytes released before a trim is worth its cost: a few connections' buffers, not one message.
inline constexpr std::size_t kMemoryReturnThreshold = 4 * 1024 * 1024;
// The wait after the threshold is crossed, so that a burst that is still ending is trimmed once.
inline constexpr std::chrono::milliseconds kMemoryReturnDelay{250};
// The shortest time between two trims: a peer that keeps opening and closing cannot make the
// node trim continuously.
inline constexpr std::chrono::milliseconds kMemoryReturnGap{1000};
// What a burst's tail must have released during the gap after a trim for one more trim at its
// end: the last connections of a burst close after the first trim, and what they free would
// otherwise wait for the next burst's threshold.
inline constexpr std::size_t kMemoryReturnTailThreshold = 1024 * 1024;

class MemoryReturn : public std::enable_shared_from_this<MemoryReturn> {
 public:
  // `timers` waits out the delay (an io_context that already waits on timers: a thread pool that
  // never did would open three descriptors for its first timer), `trims` runs the trims; `clock`
  // times the delay and the gap and must outlive this.
  [[nodiscard]] static std::shared_ptr<MemoryReturn> create(boost::asio::any_io_executor timers,
                                                            boost::asio::any_io_executor trims,
                                                            const core::Clock& clock);

  // Counts `bytes` the caller has just freed; may schedule a trim.
  void released(std::size_t bytes);
  // Runs `drop` on the trims executor before each trim, so that what a cache keeps idle
  // (request_buffer_cache.h) is freed first and its pages go back with the trim.
  void before_each_trim(std::function<void()> drop);

  [[nodiscard]] std::uint64_t trims() const noexcept { return trims_.load(); }

 private:
  MemoryReturn(boost::asio::any_io_executor timers, boost::asio::any_io_executor trims,
               const core::Clock& clock);
  void trim_at(std::chrono::steady_clock::time_point at);

  boost::asio::any_io_executor timers_;
  boost::asio::any_io_executor trims_executor_;
  const core::Clock& clock_;
  std::mutex mutex_;
  std::size_t pending_ = 0;                                         // guarded by mutex_
  bool scheduled_ = false;                                          // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> last_trim_;  // guarded by mutex_
  std::function<void()> before_trim_;                               // guarded by mutex_
  std::atomic<std::uint64_t> trims_{0};
};

}  // namespace halvo::libp2p
