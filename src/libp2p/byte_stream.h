// The one interface every layer of the connection offers the layer above: an ordered, reliable,
// bidirectional byte stream with a half-close (TCP socket, Noise channel, Yamux stream).
//
// Threading: a stream belongs to one connection and every call must be made from that
// connection's strand (get_executor()). At most one read and one write may be pending at once.
#pragma once

#include <cstddef>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "libp2p/address.h"

namespace halvo::libp2p {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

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
};

// Reads exactly buffer.size() bytes. An end of stream first is ConnectionClosed.
Task<Expected<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);

// Reads until the remote closes its side, failing with LimitExceeded past `limit` bytes.
Task<Expected<core::Bytes>> read_to_end(ByteStream& stream, std::size_t limit);

}  // namespace halvo::libp2p
