// Unsigned varints as the multiformats use them: LEB128, at most 9 bytes (63 bits), and only
// the minimal encoding is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/bytes.h"

namespace halvo::address {

inline constexpr std::size_t kMaxVarintBytes = 9;

void append_uvarint(core::Bytes& out, std::uint64_t value);
[[nodiscard]] core::Bytes encode_uvarint(std::uint64_t value);

struct VarintRead {
  std::uint64_t value;
  std::size_t size;  // bytes consumed
};

// Reads one varint from the front of `in`; nothing when it is truncated, longer than 9 bytes
// or not minimally encoded.
[[nodiscard]] std::optional<VarintRead> read_uvarint(core::ByteView in);

}  // namespace halvo::address
