/*
 * Walks the text once from the front, skipping ASCII in blocks and judging each longer sequence by
 * its lead byte, and returns false at the first malformed one; empty text is valid.
 */
#include "codec/utf8.h"

#include <cstdint>
#include <cstring>

namespace halvo::codec {

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    // Most texts are ASCII: check eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t chunk;
      // Copied because p may be unaligned; the mask tests the top bit of each byte, so byte order
      // does not matter.
      std::memcpy(&chunk, p, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t left = static_cast<std::size_t>(end - p);
    // Reads p[i] without a bounds check, so each caller must test `left` first.
    auto cont = [&](std::size_t i) { return (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || !cont(1)) {
        return false;
      }
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || !cont(1) || !cont(2)) {
        return false;
      }
      // E0 80 80 would spell U+0000 in three bytes.
      if (c == 0xE0 && p[1] < 0xA0) {
        return false;  // overlong
      }
      if (c == 0xED && p[1] >= 0xA0) {
        return false;  // UTF-16 surrogate
      }
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || !cont(1) || !cont(2) || !cont(3)) {
        return false;
      }
      if (c == 0xF0 && p[1] < 0x90) {
        return false;  // overlong
      }
      if (c == 0xF4 && p[1] >= 0x90) {
        return false;  // above U+10FFFF
      }
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace halvo::codec
