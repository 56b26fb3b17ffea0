// A deadline over the operations on one stream that runs no coroutine of its own: when the time
// runs out it resets the stream. Whatever waits on the stream then ends (with StreamReset or
// ConnectionClosed), and expired() tells the caller that the deadline, not the peer, ended it.
// It is one entry of a DeadlineQueue (deadline_queue.h): arming it and ending it in time touch no
// timer of the event loop, and the operations run inline in the caller's coroutine, with no
// child to spawn and wait for. The limit is measured on the queue's clock.
//
// Threading: the stream's strand, which is the queue's; the deadline must be destroyed (or
// disarmed) before the stream.
#pragma once

#include <chrono>
#include <utility>

#include "libp2p/byte_stream.h"
#include "libp2p/detail/deadline_queue.h"

namespace halvo::libp2p::detail {

class StreamDeadline {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  StreamDeadline(ByteStream& stream, DeadlineQueue& queue, time_point deadline) : stream_(&stream) {
    queue.arm(entry_, deadline, &StreamDeadline::expire, this);
  }
  StreamDeadline(ByteStream& stream, DeadlineQueue& queue,
                 std::chrono::steady_clock::duration limit)
      : StreamDeadline(stream, queue, saturated(queue.clock().monotonic_now(), limit)) {}
  ~StreamDeadline() { disarm(); }
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

  // The time ran out (and the stream was reset).
  [[nodiscard]] bool expired() const noexcept { return expired_; }
  // Ends the deadline: the stream is no longer touched.
  void disarm() noexcept {
    entry_.cancel();
    stream_ = nullptr;
  }

 private:
  static time_point saturated(time_point now, std::chrono::steady_clock::duration limit) {
    return limit >= time_point::max() - now ? time_point::max() : now + limit;
  }

  static void expire(void* self) {
    auto& deadline = *static_cast<StreamDeadline*>(self);
    deadline.expired_ = true;
    if (ByteStream* stream = std::exchange(deadline.stream_, nullptr))
      stream->reset();
  }

  ByteStream* stream_;  // null once disarmed or expired
  bool expired_ = false;
  Deadline entry_;
};

}  // namespace halvo::libp2p::detail
