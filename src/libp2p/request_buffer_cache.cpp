/*
 * Lends idle buffers by best fit and takes them back, under one mutex. idle_bytes_ is the summed
 * capacity of idle_, so both must change under the same lock.
 */
#include "libp2p/request_buffer_cache.h"

#include <utility>

namespace halvo::libp2p {

core::Bytes RequestBufferCache::take(std::size_t capacity, std::size_t at_most) {
  core::Bytes out;
  {
    std::lock_guard lock(mutex_);
    // The smallest that fits: the others stay for larger requests.
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      const std::size_t kept = it->capacity();
      // For 256 KiB a kept 1 MiB buffer still fits (a quarter is 256 KiB), a 2 MiB one does not.
      if (kept >= capacity && kept / 4 <= capacity && kept <= at_most &&
          (best == idle_.end() || kept < best->capacity())) {
        best = it;
      }
    }
    if (best == idle_.end()) {
      return out;
    }
    // Subtracted before the move, which takes the capacity away.
    idle_bytes_ -= best->capacity();
    out = std::move(*best);
    // Order does not matter, so the last buffer fills the gap; the test avoids a self-move.
    if (best != idle_.end() - 1) {
      *best = std::move(idle_.back());
    }
    idle_.pop_back();
  }
  out.clear();
  return out;
}

void RequestBufferCache::give_back(core::Bytes buffer) {
  const std::size_t capacity = buffer.capacity();
  if (capacity < kRequestBufferCacheMinimum) {
    return;
  }
  // Clearing keeps the capacity, which is what is being saved.
  buffer.clear();
  std::lock_guard lock(mutex_);
  if (idle_bytes_ + capacity > kRequestBufferCacheBytes) {
    return;  // full: freed, as without the cache
  }
  idle_bytes_ += capacity;
  idle_.push_back(std::move(buffer));
}

std::size_t RequestBufferCache::drop_all() {
  std::vector<core::Bytes> dropped;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(idle_);
    bytes = std::exchange(idle_bytes_, 0);
  }
  return bytes;  // the buffers are freed here, outside the lock
}

std::size_t RequestBufferCache::idle_bytes() const {
  std::lock_guard lock(mutex_);
  return idle_bytes_;
}

}  // namespace halvo::libp2p
