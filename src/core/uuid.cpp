/*
 * Makes, prints and reads UUIDs held as 16 bytes. Parsing picks the text form by its length,
 * strips braces or a prefix, and hands the rest to one digit reader, which reports positions in
 * the caller's whole text. Malformed input comes back as a message in the result.
 */
#include "core/uuid.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

namespace halvo::core {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string describe_char(char c) {
  // Control and non-ASCII bytes are shown in hex, so a newline reads "byte 0x0a" and cannot break
  // up the message.
  if (c >= 0x20 && c < 0x7f)
    return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", static_cast<unsigned char>(c));
}

// Reads 32 hex digits, skipping hyphens at the positions of the 8-4-4-4-12 groups when
// `hyphenated`. `base` is the position of `text` inside the caller's whole text, for messages.
std::expected<Uuid, std::string> read_digits(std::string_view text, bool hyphenated,
                                             std::size_t base) {
  // The caller has already checked the length: 32 characters, or 36 with hyphens. That keeps digit
  // / 2 below 16.
  Uuid uuid;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A hyphen at any other position falls through to the digit check and is refused.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') {
        return std::unexpected(fmt::format("invalid group separator: expected '-', found {} at {}",
                                           describe_char(c), base + i));
      }
      continue;
    }
    const int value = hex_value(c);
    if (value < 0) {
      return std::unexpected(
          fmt::format("invalid character: expected a hexadecimal digit, found {} at {}",
                      describe_char(c), base + i));
    }
    // Two digits fill one byte, high half first: "7f" stores 0x07, then shifts it up and adds 0x0f
    // to make 0x7f.
    uuid.bytes[digit / 2] = static_cast<std::uint8_t>(uuid.bytes[digit / 2] << 4 | value);
    ++digit;
  }
  return uuid;
}

}  // namespace

Uuid Uuid::random_v4() {
  // sodium_init is idempotent and thread-safe; it picks the kernel's random source.
  [[maybe_unused]] static const int init = sodium_init();
  Uuid uuid;
  randombytes_buf(uuid.bytes.data(), uuid.bytes.size());
  // Overwrites the high four bits of this byte and the top two of byte 8, so 0xab becomes 0x4b
  // here; the other 122 bits stay random.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);  // RFC 9562 variant
  return uuid;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before these bytes, two digits per byte, which gives groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

std::string new_uuid_v4() {
  return Uuid::random_v4().to_string();
}

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  static constexpr std::string_view kUrnPrefix = "urn:uuid:";
  // The longer forms wrap the 36-character one: two braces make 38, the nine-character prefix
  // makes 45.
  switch (text.size()) {
    case 32:
      return read_digits(text, false, 0);
    case 36:
      return read_digits(text, true, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return std::unexpected(std::string("invalid braces: expected '{' first and '}' last"));
      }
      return read_digits(text.substr(1, 36), true, 1);
    case 45:
      if (!text.starts_with(kUrnPrefix)) {
        return std::unexpected(std::string("invalid prefix: expected \"urn:uuid:\""));
      }
      return read_digits(text.substr(kUrnPrefix.size()), true, kUrnPrefix.size());
    default:
      return std::unexpected(fmt::format(
          "invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
}

std::expected<Uuid, std::string> uuid_from_bytes(ByteView bytes) {
  // The copy below takes its length from the input, so this check keeps it within the array.
  if (bytes.size() != 16) {
    return std::unexpected(
        fmt::format("invalid length: expected 16 bytes, found {}", bytes.size()));
  }
  Uuid uuid;
  std::copy(bytes.begin(), bytes.end(), uuid.bytes.begin());
  return uuid;
}

}  // namespace halvo::core
