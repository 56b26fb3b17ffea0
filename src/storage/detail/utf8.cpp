/*
 * Checks and repairs UTF-8 through one scanner, which both public functions call at the start of
 * each sequence. The scanner yields either a whole sequence's length or the number of bytes to
 * skip. The validity check stops at the first ill-formed spot, while the lossy copy replaces it
 * and goes on, so the two agree on what is ill-formed.
 */
#include "storage/detail/utf8.h"

#include <cstddef>
#include <cstdint>

namespace halvo::storage::detail {
namespace {

// Length of the well-formed sequence starting at text[i], or 0 when it is ill-formed; sets
// `consumed` to the length of the maximal ill-formed prefix when it returns 0.
std::size_t sequence_length(std::string_view text, std::size_t i, std::size_t& consumed) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  // A bad first byte still counts as one, so the lossy loop moves forward on any input.
  consumed = 1;
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so they end in the ill-formed branch, as do stray
  // continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) {
      lo = 0xA0;
    } else if (b0 == 0xED) {
      hi = 0x9F;  // no surrogates
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) {
      lo = 0x90;
    } else if (b0 == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      return 0;
    }
    const std::uint8_t b = byte(i + k);
    const std::uint8_t low = k == 1 ? lo : 0x80;
    const std::uint8_t high = k == 1 ? hi : 0xBF;
    if (b < low || b > high) {
      return 0;
    }
    // For E2 82 41 this leaves 2: the lossy copy writes one U+FFFD for E2 82 and then reads 41 as
    // "A".
    consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t consumed = 0;
    const std::size_t n = sequence_length(text, i, consumed);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t consumed = 0;
    const std::size_t n = sequence_length(text, i, consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace halvo::storage::detail
