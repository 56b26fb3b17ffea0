// What a connection multiplexes its streams on: a Yamux session over a secured byte stream, or
// a QUIC connection whose own streams are the libp2p streams. The connection, the swarm and
// the behaviours use only this, so every protocol runs unchanged over either transport.
//
// Threading: every member is called on get_executor(), the connection's strand.
#pragma once

#include <cstddef>
#include <memory>

#include "libp2p/byte_stream.h"

namespace halvo::libp2p {

class YamuxSession;

class StreamMuxer : public std::enable_shared_from_this<StreamMuxer> {
 public:
  virtual ~StreamMuxer() = default;

  [[nodiscard]] virtual asio::any_io_executor get_executor() = 0;
  // A new outbound stream. ConnectionClosed once the connection has ended.
  virtual Task<Expected<std::unique_ptr<ByteStream>>> open_stream() = 0;
  // The same where it needs no wait; null (by default) when open_stream would wait.
  virtual Expected<std::unique_ptr<ByteStream>> open_stream_now() {
    return std::unique_ptr<ByteStream>{};
  }
  // The peer's next stream. ConnectionClosed once the connection has ended.
  virtual Task<Expected<std::unique_ptr<ByteStream>>> accept_stream() = 0;
  // The peer's next stream where one is waiting, else null (always by default); the error once
  // the connection has ended.
  virtual Expected<std::unique_ptr<ByteStream>> accept_stream_now() {
    return std::unique_ptr<ByteStream>{};
  }
  // Has `waiter` completed (once, on get_executor()) when a stream may be waiting to be accepted
  // or the connection has ended; false, with the waiter left to the caller, when the muxer has
  // no such wake-up (by default) or has ended.
  virtual bool wake_when_acceptable(detail::SignalWaiter* /*waiter*/) { return false; }
  // Ends the connection in an orderly way (what was written is sent first where the transport
  // can).
  virtual Task<void> close() = 0;
  // Ends the connection at once; every stream fails.
  virtual void abort(Error reason) = 0;
  // Waits until the connection has ended and returns why.
  virtual Task<Error> wait_closed() = 0;
  [[nodiscard]] virtual bool is_closed() const = 0;
  // Streams open (or still finishing) on the connection.
  [[nodiscard]] virtual std::size_t stream_count() const = 0;
  // Bytes the connection holds for its peer: received and not read, written and not yet sent
  // or acknowledged (for diagnostics and the bounds' tests).
  [[nodiscard]] virtual std::size_t held_bytes() const = 0;
};

// The muxer of a started Yamux session.
[[nodiscard]] std::shared_ptr<StreamMuxer> yamux_muxer(std::shared_ptr<YamuxSession> session);

}  // namespace halvo::libp2p
