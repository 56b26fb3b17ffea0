// What the three files of the Yamux session share: the state of one stream and the session's
// small helpers. yamux.cpp holds the streams and the session's life (start, open, accept, ping,
// close, failure, control frames), yamux_outbound.cpp the writer (queueing, sealing, batches,
// the write watchdog) and yamux_inbound.cpp the reader (frames, receive windows and the budgets
// against a peer that floods).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "libp2p/byte_stream.h"
#include "libp2p/detail/signal.h"

namespace halvo::libp2p::detail {

// One Data frame's payload. Its storage is not zeroed first: the transport overwrites all of it.
// A payload of a small exchange (a request, an answer, a receipt) is held in the chunk itself,
// a larger one on the heap: a stream's first chunk lives in its state, so most exchanges then
// take no allocation for what they receive.
class YamuxChunk {
 public:
  static constexpr std::size_t kInlineSize = 256;

  explicit YamuxChunk(std::size_t n) : size(n) {
    if (n > kInlineSize)
      heap_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  }
  YamuxChunk(YamuxChunk&& other) noexcept : size(other.size), heap_(std::move(other.heap_)) {
    if (!heap_)
      std::memcpy(inline_, other.inline_, size);
  }
  YamuxChunk& operator=(YamuxChunk&& other) noexcept {
    size = other.size;
    heap_ = std::move(other.heap_);
    if (!heap_)
      std::memcpy(inline_, other.inline_, size);
    return *this;
  }
  YamuxChunk(const YamuxChunk&) = delete;
  YamuxChunk& operator=(const YamuxChunk&) = delete;
  ~YamuxChunk() = default;

  [[nodiscard]] const std::uint8_t* data() const noexcept { return heap_ ? heap_.get() : inline_; }
  [[nodiscard]] std::span<std::uint8_t> span() noexcept {
    return {heap_ ? heap_.get() : inline_, size};
  }
  // Gives the heap storage back at once (a taken chunk that stays queued until compaction).
  void release() noexcept {
    heap_.reset();
    size = 0;
  }

  std::size_t size;

 private:
  std::unique_ptr<std::uint8_t[]> heap_;
  std::uint8_t inline_[kInlineSize];
};

// A stream's received chunks, oldest first. Most streams receive one chunk (a request or an
// answer), so the first is held in place and only a second one queued behind it takes storage:
// a std::deque takes two blocks as it is made, for every stream opened.
class YamuxChunkQueue {
 public:
  [[nodiscard]] bool empty() const noexcept { return !first_ && head_ == rest_.size(); }
  [[nodiscard]] std::size_t size() const noexcept {
    return (first_ ? 1 : 0) + rest_.size() - head_;
  }
  [[nodiscard]] const YamuxChunk& front() const noexcept { return first_ ? *first_ : rest_[head_]; }
  void push_back(YamuxChunk chunk) {
    // In place only while nothing is queued, so that it is always the oldest.
    if (empty())
      first_.emplace(std::move(chunk));
    else
      rest_.push_back(std::move(chunk));
  }
  void pop_front() {
    if (first_) {
      first_.reset();
      return;
    }
    rest_[head_++].release();
    if (head_ == rest_.size()) {
      rest_.clear();
      head_ = 0;
    } else if (head_ >= kCompactFrom && head_ * 2 >= rest_.size()) {
      // A stream read while it keeps receiving is never empty here: the taken places go once
      // they are half of the storage, else it would grow by every chunk the stream took.
      rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  // Places of chunks queued behind the first, used or not (for the tests).
  [[nodiscard]] std::size_t capacity() const noexcept { return rest_.capacity(); }
  // Drops every chunk, and the queue's storage with them.
  void clear() noexcept {
    first_.reset();
    std::vector<YamuxChunk>().swap(rest_);
    head_ = 0;
  }

 private:
  static constexpr std::size_t kCompactFrom = 32;
  std::optional<YamuxChunk> first_;
  std::vector<YamuxChunk> rest_;  // [head_, end) follow first_; the ones before were taken
  std::size_t head_ = 0;
};

struct YamuxStreamState {
  YamuxStreamState(const asio::any_io_executor& ex, std::uint32_t stream_id, bool is_outbound)
      : id(stream_id), outbound(is_outbound), readable(ex), writable(ex) {}

  std::uint32_t id;
  bool outbound;
  bool syn_sent = false;  // outbound: SYN went out
  bool ack_sent = false;  // inbound: ACK went out
  bool local_closed = false;
  bool remote_closed = false;
  bool reset = false;
  bool forgotten = false;     // no longer counted in the session's table
  bool node_counted = false;  // inbound: counted against the node's stream budget
  std::uint64_t order = 0;    // when it was opened, among the session's streams

  // Received bytes not yet read, in arrival order.
  YamuxChunkQueue chunks;
  std::size_t head_offset = 0;
  std::size_t buffered = 0;
  std::size_t charged = 0;  // what the chunks count against the budgets (yamux_limits.h)
  bool withheld = false;    // a window update waits for the session to be below its bound

  std::uint32_t window_size = 0;  // the receive window this side aims to grant
  std::uint32_t recv_credit = 0;  // bytes the remote may still send
  std::uint32_t consumed = 0;     // read since the last window update
  std::chrono::steady_clock::time_point last_update{};
  std::uint64_t send_window = 0;  // bytes this side may still send

  Signal readable;
  Signal writable;

  // Drops what was received and not read; the memory goes with it.
  void drop_received() {
    chunks.clear();
    head_offset = 0;
    buffered = 0;
  }
};

// Why a session that has ended refuses what is asked of it.
inline Error yamux_closed_error(std::string_view why) {
  return Error(ErrorKind::ConnectionClosed, std::string(why));
}

}  // namespace halvo::libp2p::detail
