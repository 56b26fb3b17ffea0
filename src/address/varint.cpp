/*
 * Turns integers into varints and back in groups of seven bits, lowest group first, the high bit
 * marking that more bytes follow.
 */
#include "address/varint.h"

namespace halvo::address {

void append_uvarint(core::Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits: 300 gives 0xac here, and the 2 left after the shift ends
    // the encoding.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

core::Bytes encode_uvarint(std::uint64_t value) {
  core::Bytes out;
  append_uvarint(out, value);
  return out;
}

std::optional<VarintRead> read_uvarint(core::ByteView in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size() && i < kMaxVarintBytes; ++i) {
    const std::uint8_t byte = in[i];
    // The index stops at 8, so the shift is at most 56 and stays inside 64 bits.
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      // A zero final byte after the first means a longer encoding than needed.
      if (byte == 0 && i > 0)
        return std::nullopt;
      return VarintRead{value, i + 1};
    }
  }
  return std::nullopt;
}

}  // namespace halvo::address
