/*
 * Builds two complete reads on ByteStream::read_some, which may return fewer bytes than asked and
 * reports the remote's end as 0.
 */
#include "libp2p/byte_stream.h"

#include <fmt/format.h>

#include "core/try.h"

namespace halvo::libp2p {

Task<Expected<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  // An empty buffer succeeds without a read, since read_some must not be given an empty span.
  while (done < buffer.size()) {
    HALVO_CO_TRY_ASSIGN(const std::size_t n, co_await stream.read_some(buffer.subspan(done)));
    if (n == 0) {
      co_return fail(ErrorKind::ConnectionClosed,
                     fmt::format("stream ended after {} of {} bytes", done, buffer.size()));
    }
    done += n;
  }
  co_return Expected<void>{};
}

Task<Expected<core::Bytes>> read_to_end(ByteStream& stream, std::size_t limit) {
  core::Bytes out;
  std::uint8_t chunk[16384];
  while (true) {
    HALVO_CO_TRY_ASSIGN(const std::size_t n, co_await stream.read_some(chunk));
    if (n == 0)
      co_return out;
    // Checked before appending: with limit 10, 8 bytes held and 3 read fail, while exactly 10
    // pass.
    if (out.size() + n > limit) {
      co_return fail(ErrorKind::LimitExceeded, fmt::format("stream longer than {} bytes", limit));
    }
    out.insert(out.end(), chunk, chunk + n);
  }
}

}  // namespace halvo::libp2p
