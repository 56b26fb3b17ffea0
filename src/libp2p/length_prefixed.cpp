#include "libp2p/length_prefixed.h"

#include <array>

#include <fmt/format.h>

#include "address/varint.h"
#include "core/try.h"

namespace halvo::libp2p {
namespace {

// A varint of up to 10 bytes holds any 64-bit length; limits here need far fewer, and a longer
// prefix is refused before it can announce a huge body.
constexpr std::size_t kMaxPrefixBytes = 10;

}  // namespace

Task<Expected<void>> write_length_prefixed(ByteStream& stream, core::ByteView body,
                                           std::size_t limit, std::string_view what) {
  if (body.size() > limit)
    co_return fail(ErrorKind::LimitExceeded, fmt::format("{} is over the size limit", what));
  core::Bytes frame = address::encode_uvarint(body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  co_return co_await stream.write(frame);
}

Task<Expected<core::Bytes>> read_length_prefixed(ByteStream& stream, std::size_t limit,
                                                 std::string_view what) {
  // One byte at a time up to the end of the prefix, so nothing past the message is consumed.
  core::Bytes prefix;
  std::uint64_t length = 0;
  for (;;) {
    std::array<std::uint8_t, 1> byte{};
    HALVO_CO_TRY_ASSIGN(const std::size_t n, co_await stream.read_some(byte));
    if (n == 0)
      co_return fail(ErrorKind::ConnectionClosed, fmt::format("stream ended before a {}", what));
    prefix.push_back(byte[0]);
    if ((byte[0] & 0x80) == 0) {
      auto v = address::read_uvarint(prefix);
      if (!v)
        co_return fail(ErrorKind::Protocol, fmt::format("{} length prefix is malformed", what));
      length = v->value;
      break;
    }
    if (prefix.size() >= kMaxPrefixBytes)
      co_return fail(ErrorKind::Protocol, fmt::format("{} length prefix is malformed", what));
  }
  if (length > limit)
    co_return fail(ErrorKind::LimitExceeded,
                   fmt::format("{} of {} bytes is over the {}-byte limit", what, length, limit));
  core::Bytes body(static_cast<std::size_t>(length));
  if (!body.empty()) {
    HALVO_CO_TRY(co_await read_exact(stream, body));
  }
  co_return body;
}

}  // namespace halvo::libp2p
