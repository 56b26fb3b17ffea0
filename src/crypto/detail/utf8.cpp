/*
 * Walks the text once from lead byte to lead byte; the lead fixes how many bytes follow and which
 * range the second may take, and the first mismatch ends the walk with false.
 */
#include "crypto/detail/utf8.h"

#include <cstdint>

namespace halvo::crypto::detail {

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    std::uint8_t min_second = 0x80;
    std::uint8_t max_second = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      extra = 1;
    } else if (lead == 0xe0) {
      extra = 2;
      min_second = 0xa0;  // overlong below U+0800
    } else if (lead == 0xed) {
      extra = 2;
      max_second = 0x9f;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xe1 && lead <= 0xef) {
      extra = 2;
    } else if (lead == 0xf0) {
      extra = 3;
      min_second = 0x90;  // overlong below U+10000
    } else if (lead >= 0xf1 && lead <= 0xf3) {
      extra = 3;
    } else if (lead == 0xf4) {
      extra = 3;
      max_second = 0x8f;  // above U+10FFFF
    } else {
      // Leads 0x80..0xc1 and 0xf5..0xff land here: stray continuation bytes, two-byte overlong
      // forms and values past U+10FFFF.
      return false;
    }
    // The lead counts too: with extra = 2, three bytes must remain, or p[2] would lie past the
    // end.
    if (end - p <= extra) {
      return false;
    }
    if (p[1] < min_second || p[1] > max_second) {
      return false;
    }
    for (int i = 2; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) {
        return false;
      }
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace halvo::crypto::detail
