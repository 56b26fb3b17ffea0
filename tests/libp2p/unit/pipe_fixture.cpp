/*
 * Connects two stream ends through two shared byte queues: each end reads from one and writes to
 * the other, with the roles swapped for its partner. A write appends bytes and wakes the reader; a
 * read removes bytes and wakes a writer waiting for room. Waiting loops check the queue's state
 * again after each wake, because data, close and reset share the same signals.
 */
#include "libp2p/unit/pipe_fixture.h"

#include <algorithm>
#include <deque>

#include "libp2p/detail/signal.h"

namespace halvo::libp2p::test {
namespace {

struct Direction {
  Direction(asio::any_io_executor ex, std::size_t cap) : capacity(cap), signal(ex), space(ex) {}
  std::deque<std::uint8_t> bytes;
  std::size_t capacity;
  bool closed = false;  // the writer closed its side
  bool reset = false;
  detail::Signal signal;  // bytes arrived or the end
  detail::Signal space;   // bytes were read
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(asio::any_io_executor ex, std::shared_ptr<Direction> in, std::shared_ptr<Direction> out,
          PipeOptions options)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)), options_(options) {}
  ~PipeEnd() override { reset(); }

  asio::any_io_executor get_executor() override { return ex_; }

  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    while (in_->bytes.empty() && !in_->closed && !in_->reset) {
      const bool woken = static_cast<bool>(co_await in_->signal.wait());
      if (!woken)
        co_return fail(ErrorKind::Timeout, "pipe read cancelled");
    }
    // Bytes written before a reset are still delivered, as a closed socket delivers them.
    if (in_->bytes.empty()) {
      if (in_->reset)
        co_return fail(ErrorKind::ConnectionClosed, "pipe reset");
      // Zero bytes means the writer closed its side and the queue is drained.
      co_return std::size_t{0};
    }
    // With a 10-byte buffer, 6 bytes queued and max_read 4, this read returns 4 and leaves 2 for
    // the next.
    const std::size_t n = std::min({buffer.size(), in_->bytes.size(), options_.max_read});
    std::copy_n(in_->bytes.begin(), n, buffer.begin());
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    in_->space.notify();
    co_return n;
  }

  Task<Expected<void>> write(core::ByteView data) override {
    // Writes in pieces: with capacity 4, a 10-byte write queues 4, then waits for the reader to
    // make room. A failure part way leaves the pieces already queued readable.
    while (true) {
      if (out_->closed || out_->reset)
        co_return fail(ErrorKind::ConnectionClosed, "pipe closed");
      const std::size_t room =
          out_->capacity > out_->bytes.size() ? out_->capacity - out_->bytes.size() : 0;
      const std::size_t n = std::min(room, data.size());
      out_->bytes.insert(out_->bytes.end(), data.begin(), data.begin() + n);
      if (n > 0)
        out_->signal.notify();
      data = data.subspan(n);
      if (data.empty())
        co_return Expected<void>{};
      const bool woken = static_cast<bool>(co_await out_->space.wait());
      if (!woken)
        co_return fail(ErrorKind::Timeout, "pipe write cancelled");
    }
  }

  Task<Expected<void>> close_write() override {
    out_->closed = true;
    out_->signal.notify();
    co_return Expected<void>{};
  }

  // Ends both directions and wakes both signals of each, so a read or write pending on either end
  // returns. The destructor calls it, so dropping one end fails the other's writes.
  void reset() override {
    in_->reset = true;
    out_->reset = true;
    for (auto* d : {in_.get(), out_.get()}) {
      d->signal.notify();
      d->space.notify();
    }
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
  PipeOptions options_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_pipe(
    asio::any_io_executor executor, PipeOptions options) {
  // Shared ownership keeps each queue alive until both ends are gone.
  auto a_to_b = std::make_shared<Direction>(executor, options.capacity_to_second);
  auto b_to_a = std::make_shared<Direction>(executor, options.capacity_to_first);
  return {std::make_unique<PipeEnd>(executor, b_to_a, a_to_b, options),
          std::make_unique<PipeEnd>(executor, a_to_b, b_to_a, options)};
}

}  // namespace halvo::libp2p::test
