#include "storage/detail/text.h"

#include <cstdint>

namespace halvo::storage::detail {
namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at `i`; returns its length, or 0 when the bytes are not a
// well-formed sequence (such bytes are never white space).
std::size_t decode_at(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  std::size_t n = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

// Length of the white-space character that ends at `end` (exclusive), or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    std::uint32_t cp = 0;
    if (decode_at(text, end - n, cp) == n && is_white_space(cp)) {
      return n;
    }
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = decode_at(text, start, cp);
    if (n == 0 || !is_white_space(cp)) {
      break;
    }
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0) {
      break;
    }
    end -= n;
  }
  return text.substr(start, end - start);
}

std::string lower_for_ascii_compare(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string normalize_word(std::string_view text) {
  return lower_for_ascii_compare(trim_unicode(text));
}

std::string_view trim_ascii(std::string_view text) noexcept {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) {
    return {};
  }
  const auto end = text.find_last_not_of(kSpace);
  return text.substr(start, end - start + 1);
}

}  // namespace halvo::storage::detail
