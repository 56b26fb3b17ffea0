// The one interface every layer of the connection offers the layer above: an ordered, reliable,
// bidirectional byte stream with a half-close (TCP socket, Noise channel, Yamux stream).
//
// Threading: a stream belongs to one connection and every call must be made from that
// connection's strand (get_executor()). At most one read and one write may be pending at once.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "libp2p/address.h"

namespace halvo::libp2p {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

class FrameSealer;
namespace detail {
class SignalWaiter;
}  // namespace detail

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  [[nodiscard]] virtual asio::any_io_executor get_executor() = 0;
  // Reads at least one byte into `buffer` (which must not be empty). 0 means the remote closed
  // its side and every byte has been read. Errors: ConnectionClosed, StreamReset, Io, Protocol.
  virtual Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes all of `data`; on return the bytes are handed to the layer below.
  virtual Task<Expected<void>> write(core::ByteView data) = 0;
  // Closes the writing side; reading goes on until the remote closes its side.
  virtual Task<Expected<void>> close_write() = 0;
  // Abandons both directions at once; pending operations end with an error.
  virtual void reset() = 0;
  // Hands all of `data` to the layer below at once, as write would, when that needs no wait;
  // false, with nothing taken, when write would have to wait (or fail). A caller that is not a
  // coroutine can so finish a short answer in place and keep write for the rest.
  virtual bool try_write(core::ByteView /*data*/) { return false; }
  // Likewise for close_write.
  virtual bool try_close_write() { return false; }
  // Hands the layer below what it takes of the front of `data` at once, without waiting, and
  // returns how much that was (0 when it would have to wait, and by default). The rest is the
  // caller's to write. Only while no write is pending, so that the bytes keep their order.
  virtual Expected<std::size_t> write_some_now(core::ByteView /*data*/) { return std::size_t{0}; }
  // Copies into `buffer` what the stream already holds received and decoded, without waiting and
  // without reading from the layer below; 0 when it holds nothing (and by default), and then
  // read_some reads on. Only while no read is pending.
  virtual std::size_t read_now(std::span<std::uint8_t> /*buffer*/) { return 0; }
  // Like read_now, but appends up to `max` held bytes to `out` (within its capacity, a reader's
  // buffer needs no zeroed room to be read into); nullopt when the stream holds no received
  // bytes of its own to hand out this way (by default), whatever `max` is.
  virtual std::optional<std::size_t> append_now(core::Bytes& /*out*/, std::size_t /*max*/) {
    return std::nullopt;
  }
  // What the stream already holds received at its front, in one piece, without taking it: the
  // bytes (empty when it holds none, and by default) and whether they are all the remote will
  // send (its side is closed and nothing else is held). read_now takes them. A caller can so
  // look at a short message whole before it decides to take it or to read it the usual way.
  struct Held {
    core::ByteView bytes;
    bool to_end = false;
  };
  [[nodiscard]] virtual Held peek_now() const { return {}; }
  // Has `waiter` completed (once, on the stream's strand) at the next change a read waits for:
  // bytes or the remote's end arriving, a reset, the end of the connection. A caller that is not
  // a coroutine so waits for a read without one. False, with the waiter left to the caller, when
  // the stream has no such wake-up (by default) or nothing is to come any more (it is reset, the
  // remote has ended its side, the connection has ended).
  virtual bool wake_when_readable(detail::SignalWaiter* /*waiter*/) { return false; }
  // The stream's sealer when it encrypts what it writes in frames (see FrameSealer), else null.
  [[nodiscard]] virtual FrameSealer* sealer() noexcept { return nullptr; }
};

// What a stream that encrypts its writes in frames offers a layer above that queues what it
// writes: that layer seals the bytes itself, in the order they are to be sent, straight from
// where they lie (a writer's buffer) into its queue, and later hands the sealed bytes over
// unchanged. The bytes then cross memory once on their way to the socket instead of being
// copied into the queue and encrypted from there. Once a layer seals through it, every write
// of the stream must go through seal and write_sealed, so that the frames keep their order.
class FrameSealer {
 public:
  virtual ~FrameSealer() = default;
  // The most plaintext one frame holds.
  [[nodiscard]] virtual std::size_t frame_plaintext() const noexcept = 0;
  // The sealed size of `n` plaintext bytes as seal cuts them into frames (of at most
  // frame_plaintext() each).
  [[nodiscard]] virtual std::size_t sealed_size(std::size_t n) const noexcept = 0;
  // Seals the concatenation of `parts` into `out`, exactly sealed_size(total) bytes.
  [[nodiscard]] virtual Expected<void> seal(std::span<const core::ByteView> parts,
                                            std::span<std::uint8_t> out) = 0;
  // Writes bytes that seal produced, in the order it produced them.
  virtual Task<Expected<void>> write_sealed(core::ByteView wire) = 0;
  // Hands over at once what the stream below takes of the front of such bytes, as
  // ByteStream::write_some_now does; the rest goes through write_sealed.
  virtual Expected<std::size_t> write_sealed_now(core::ByteView /*wire*/) { return std::size_t{0}; }
  // Whether write_sealed_now may be called from another thread than the stream's strand while the
  // strand goes on reading: it is then one send on the socket that does not wait and touches
  // nothing else of the stream. The caller keeps the stream from being reset or destroyed until
  // that call has returned. False by default.
  [[nodiscard]] virtual bool sends_now_from_any_thread() const noexcept { return false; }
};

// Reads exactly buffer.size() bytes. An end of stream first is ConnectionClosed.
Task<Expected<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);

// Reads until the remote closes its side, failing with LimitExceeded past `limit` bytes.
Task<Expected<core::Bytes>> read_to_end(ByteStream& stream, std::size_t limit);

}  // namespace halvo::libp2p
