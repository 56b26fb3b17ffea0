/*
 * Turns counted releases into spaced calls of malloc_trim. The release that crosses the threshold
 * sets scheduled_ and starts a coroutine, which waits, posts the trim to the other executor, then
 * waits out the gap. Until that gap ends, further releases only add to pending_, so a single chain
 * of trims runs at a time.
 */
#include "libp2p/memory_return.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "libp2p/byte_stream.h"
#include "libp2p/clock_timer.h"

namespace halvo::libp2p {

namespace {

const core::Logger kLog{"halvo::libp2p::memory_return"};

}  // namespace

std::shared_ptr<MemoryReturn> MemoryReturn::create(boost::asio::any_io_executor timers,
                                                   boost::asio::any_io_executor trims,
                                                   const core::Clock& clock) {
  return std::shared_ptr<MemoryReturn>(
      new MemoryReturn(std::move(timers), std::move(trims), clock));
}

MemoryReturn::MemoryReturn(boost::asio::any_io_executor timers, boost::asio::any_io_executor trims,
                           const core::Clock& clock)
    : timers_(std::move(timers)), trims_executor_(std::move(trims)), clock_(clock) {}

void MemoryReturn::released(std::size_t bytes) {
  std::chrono::steady_clock::time_point at{};
  {
    std::lock_guard lock(mutex_);
    pending_ += bytes;
    if (scheduled_ || pending_ < kMemoryReturnThreshold)
      return;
    scheduled_ = true;
    at = clock_.monotonic_now() + kMemoryReturnDelay;
    if (last_trim_)
      at = std::max(at, *last_trim_ + kMemoryReturnGap);
  }
  trim_at(at);
}

void MemoryReturn::before_each_trim(std::function<void()> drop) {
  std::lock_guard lock(mutex_);
  before_trim_ = std::move(drop);
}

void MemoryReturn::trim_at(std::chrono::steady_clock::time_point at) {
  // The coroutine and the posted trim hold this reference, so the object outlives its last outside
  // owner until both finish.
  auto self = shared_from_this();
  auto strand = boost::asio::make_strand(timers_);
  core::spawn_logged(
      strand,
      [self, strand, at]() -> Task<void> {
        ClockTimer timer(strand, self->clock_);
        timer.expires_at(at);
        (void)co_await timer.wait();
        std::chrono::steady_clock::time_point trimmed_at{};
        {
          std::lock_guard lock(self->mutex_);
          // Reset before the trim is posted, so bytes released from here on count towards the
          // tail.
          self->pending_ = 0;
          trimmed_at = self->clock_.monotonic_now();
          self->last_trim_ = trimmed_at;
        }
        boost::asio::post(self->trims_executor_, [self] {
          std::function<void()> drop;
          {
            std::lock_guard lock(self->mutex_);
            // Copied under the lock but called outside it: a drop that calls released() would
            // otherwise deadlock on mutex_.
            drop = self->before_trim_;
          }
          if (drop)
            drop();
          malloc_trim(0);
          ++self->trims_;
        });
        // The gap stays scheduled: what the burst's tail releases meanwhile is counted, and a
        // tail worth it is trimmed when the gap ends.
        timer.expires_at(trimmed_at + kMemoryReturnGap);
        (void)co_await timer.wait();
        bool again = false;
        {
          std::lock_guard lock(self->mutex_);
          // A smaller tail stays in pending_: after 600 KiB, another 3496 KiB reaches the 4 MiB
          // threshold. With 1 MiB or more, scheduled_ stays true, so released() cannot start a
          // second chain beside the next trim.
          again = self->pending_ >= kMemoryReturnTailThreshold;
          if (!again)
            self->scheduled_ = false;
        }
        if (again)
          self->trim_at(self->clock_.monotonic_now());
      },
      kLog, "memory return");
}

}  // namespace halvo::libp2p
