#include "libp2p/request_response_codec.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/try.h"

namespace halvo::libp2p {

Task<Expected<core::Bytes>> read_with_protocol_limit(ByteStream& stream, std::string_view label,
                                                     std::uint64_t limit,
                                                     const ReserveBytes& reserve) {
  // limit + 1 bytes tell "exactly the limit" from "too long"; the largest limit saturates.
  const std::uint64_t bound =
      limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  core::Bytes out;
  std::uint8_t chunk[16384];
  while (out.size() < bound) {
    const std::uint64_t room = bound - out.size();
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(room, static_cast<std::uint64_t>(sizeof chunk)));
    HALVO_CO_TRY_ASSIGN(const std::size_t n,
                        co_await stream.read_some(std::span<std::uint8_t>(chunk, want)));
    if (n == 0)
      break;
    if (out.size() + n > out.capacity()) {
      // Doubling, within limit + 1; the growth is reserved with the caller first.
      const std::uint64_t wanted = std::max<std::uint64_t>(2 * out.capacity(), out.size() + n);
      const auto grown = static_cast<std::size_t>(std::min(wanted, bound));
      if (reserve)
        HALVO_CO_TRY(reserve(grown - out.capacity()));
      out.reserve(grown);
    }
    out.insert(out.end(), chunk, chunk + n);
  }
  if (out.size() > limit) {
    co_return fail(ErrorKind::InvalidInput,
                   fmt::format("{} exceeds the {}-byte protocol limit", label, limit));
  }
  co_return out;
}

Task<Expected<void>> write_message(ByteStream& stream, core::ByteView message) {
  co_return co_await stream.write(message);
}

Error cbor_decode_error(const codec::CodecError& error) {
  return Error(ErrorKind::InvalidInput, "cbor decode failed: " + error.text());
}

Error cbor_encode_error(std::string_view what) {
  return Error(ErrorKind::Io, fmt::format("cbor encode failed: {}", what));
}

Error cbor_trailing_data_error(std::size_t offset) {
  return Error(ErrorKind::InvalidInput,
               fmt::format("cbor decode failed: trailing data at offset {}", offset));
}

Expected<void> check_cbor_item(core::ByteView message) {
  codec::CborReader reader(message, kRequestResponseNestingBudget);
  HALVO_TRY_MAP(reader.skip(), cbor_decode_error);
  if (!reader.at_end())
    return std::unexpected(cbor_trailing_data_error(reader.offset()));
  return {};
}

}  // namespace halvo::libp2p
