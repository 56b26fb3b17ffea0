/*
 * Adapts a Yamux session to the StreamMuxer interface, so callers holding a StreamMuxer need not
 * know the session's type. Each call goes straight to the shared session, which holds all the
 * state; the adapter adds none of its own. Streams come back as ByteStream pointers, and errors
 * pass through unchanged.
 */
#include "libp2p/stream_muxer.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "libp2p/yamux.h"

namespace halvo::libp2p {
namespace {

class YamuxMuxer final : public StreamMuxer {
 public:
  // The session must not be null: the members dereference it unchecked.
  explicit YamuxMuxer(std::shared_ptr<YamuxSession> session) : session_(std::move(session)) {}

  asio::any_io_executor get_executor() override { return session_->get_executor(); }
  Task<Expected<std::unique_ptr<ByteStream>>> open_stream() override {
    // The coroutine frame keeps its own reference, so the session outlives the wait even if this
    // muxer is destroyed while the coroutine is suspended.
    auto session = session_;
    auto stream = co_await session->open_stream();
    if (!stream)
      co_return std::unexpected(stream.error());
    co_return std::unique_ptr<ByteStream>(std::move(*stream));
  }
  Expected<std::unique_ptr<ByteStream>> open_stream_now() override {
    auto stream = session_->open_stream_now();
    if (!stream)
      return std::unexpected(stream.error());
    // A null stream is a success here, not an error: it stays null through the conversion and
    // tells the caller that opening would have to wait.
    return std::unique_ptr<ByteStream>(std::move(*stream));
  }
  Task<Expected<std::unique_ptr<ByteStream>>> accept_stream() override {
    auto session = session_;
    auto stream = co_await session->accept_stream();
    if (!stream)
      co_return std::unexpected(stream.error());
    co_return std::unique_ptr<ByteStream>(std::move(*stream));
  }
  Expected<std::unique_ptr<ByteStream>> accept_stream_now() override {
    auto stream = session_->accept_stream_now();
    if (!stream)
      return std::unexpected(stream.error());
    // Null again passes through as a success, meaning no stream is waiting.
    return std::unique_ptr<ByteStream>(std::move(*stream));
  }
  bool wake_when_acceptable(detail::SignalWaiter* waiter) override {
    return session_->wake_when_acceptable(waiter);
  }
  Task<void> close() override {
    auto session = session_;
    co_await session->close();
  }
  void abort(Error reason) override { session_->abort(std::move(reason)); }
  Task<Error> wait_closed() override {
    // Held locally because this wait can last as long as the connection does.
    auto session = session_;
    co_return co_await session->wait_closed();
  }
  bool is_closed() const override { return session_->is_closed(); }
  std::size_t stream_count() const override { return session_->stream_count(); }
  std::size_t held_bytes() const override { return session_->held_bytes(); }

 private:
  std::shared_ptr<YamuxSession> session_;
};

}  // namespace

std::shared_ptr<StreamMuxer> yamux_muxer(std::shared_ptr<YamuxSession> session) {
  return std::make_shared<YamuxMuxer>(std::move(session));
}

}  // namespace halvo::libp2p
