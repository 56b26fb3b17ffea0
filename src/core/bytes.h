// Byte buffers shared by every library: an owned vector and a read-only view.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace halvo::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Views the characters of a text as bytes, without copying.
inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Views bytes as characters, without copying or checking UTF-8.
inline std::string_view as_text(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline Bytes to_bytes(std::string_view text) {
  ByteView view = as_bytes(text);
  return {view.begin(), view.end()};
}

// Appends the characters of a text to a byte buffer. Through the byte view the copy is one
// memmove; inserting the text's own iterators converts char by char, which GCC leaves a byte
// loop at about a ninth of memcpy's rate (codec_bench BM_CborEncodeLongText).
inline void append_text(Bytes& out, std::string_view text) {
  ByteView view = as_bytes(text);
  out.insert(out.end(), view.begin(), view.end());
}

}  // namespace halvo::core
