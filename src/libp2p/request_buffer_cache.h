// Large inbound request buffers kept for the next request of their size.
//
// A file chunk arrives as a request of some 350 KB, read on the connection's strand into a
// buffer of its own, which the handler frees on another thread once it has decoded it. The
// allocator hands such a block's pages back soon after (its trim threshold is small on purpose,
// allocator_settings.cpp), so the next request's buffer came in fresh pages, and the page faults
// of filling it were about a fifth of the strand's time while a transfer ran. A handler that is
// done with a request's bytes gives the buffer back here, and the next large request is read
// into it, its pages still mapped.
//
// What stays idle is bounded (kRequestBufferCacheBytes) and is dropped before every trim of the
// memory return (memory_return.h), which runs after every burst of released request bytes: a
// burst of large requests leaves no more resident than before once it has ended. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/bytes.h"

namespace halvo::libp2p {

// Buffers from this capacity up are kept; smaller ones come from the allocator's bins warm
// anyway.
inline constexpr std::size_t kRequestBufferCacheMinimum = 128 * 1024;
// The most capacity kept idle: a flight of an attachment's chunks (24 of some 350 KB).
inline constexpr std::size_t kRequestBufferCacheBytes = 8 * 1024 * 1024;

class RequestBufferCache {
 public:
  // An empty buffer whose capacity is at least `capacity` and at most four times it (a kept
  // buffer much larger would hold memory, and the request's budget, for nothing) and at most
  // `at_most`, or an empty buffer without capacity when none is kept.
  [[nodiscard]] core::Bytes take(std::size_t capacity, std::size_t at_most = SIZE_MAX);
  // Keeps the buffer (its contents are dropped) when it is large enough and there is room.
  void give_back(core::Bytes buffer);
  // Drops every kept buffer; the bytes of capacity dropped.
  std::size_t drop_all();

  [[nodiscard]] std::size_t idle_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<core::Bytes> idle_;  // guarded by mutex_
  std::size_t idle_bytes_ = 0;     // guarded by mutex_
};

}  // namespace halvo::libp2p
