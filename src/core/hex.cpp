/*
 * Converts bytes to hexadecimal text and back, using lookup tables in both directions. Decoding
 * refuses the whole input at the first bad pair, so no partial result gets out; empty text gives
 * an empty byte string, not a failure.
 */
#include "core/hex.h"

#include <array>

namespace halvo::core {
namespace {

// Digit values by character; -1 for characters that are not hexadecimal digits. A table avoids
// the unpredictable branches of range tests on random input.
constexpr std::array<std::int8_t, 256> kDigitValues = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c)
    table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c)
    table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c)
    table[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}();

int digit_value(char c) noexcept {
  // The cast keeps the index within 0 to 255 even where char is signed.
  return kDigitValues[static_cast<unsigned char>(c)];
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  char* out = text.data();
  for (std::uint8_t byte : bytes) {
    *out++ = kDigits[byte >> 4];
    *out++ = kDigits[byte & 0x0f];
  }
  return text;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0)
    return std::nullopt;
  Bytes bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = digit_value(text[2 * i]);
    const int low = digit_value(text[2 * i + 1]);
    // Must come before the digits are combined, as -1 is no digit value. For "4f" the digits are 4
    // and 15, giving 64 + 15 = 79.
    if (high < 0 || low < 0)
      return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

}  // namespace halvo::core
