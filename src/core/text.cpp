#include "core/text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace halvo::core {
namespace {

// Length of the well-formed sequence starting at text[i], or 0 when it is ill-formed; sets
// `consumed` to the length of the maximal ill-formed prefix when it returns 0.
std::size_t sequence_length(std::string_view text, std::size_t i, std::size_t& consumed) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  consumed = 1;
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) {
      lo = 0xA0;  // overlong below U+0800
    } else if (b0 == 0xED) {
      hi = 0x9F;  // surrogates U+D800..U+DFFF
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) {
      lo = 0x90;  // overlong below U+10000
    } else if (b0 == 0xF4) {
      hi = 0x8F;  // above U+10FFFF
    }
  } else {
    return 0;  // continuation byte, C0, C1 or F5..FF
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
    consumed = k + 1;
  }
  return need + 1;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at `i` by its bit pattern alone; returns its length, or 0 when
// the lead or a continuation byte is wrong or the text ends early.
std::size_t loose_decode_at(std::string_view text, std::size_t i, std::uint32_t& cp) {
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

// Length of the white-space character that ends at `end` (exclusive), or 0. Every White_Space
// character takes at most three bytes.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    std::uint32_t cp = 0;
    if (loose_decode_at(text, end - n, cp) == n && is_white_space(cp)) {
      return n;
    }
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Most texts are ASCII (a chunk request's 350 KB of base64 among them): check 32 bytes at a
    // time while they last (two thirds of the time of eight at a time), then eight.
    while (text.size() - i >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, text.data() + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) {
        break;
      }
      i += 32;
    }
    if (i == text.size()) {
      break;  // the blocks ended on the text's end: there is no sequence to read there
    }
    if (text.size() - i >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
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

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view trim_ascii(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_ascii_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view trim_unicode(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = loose_decode_at(text, start, cp);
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

bool contains_unicode_white_space(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = loose_decode_at(text, i, cp);
    if (n != 0 && is_white_space(cp)) {
      return true;
    }
    i += n == 0 ? 1 : n;
  }
  return false;
}

}  // namespace halvo::core
