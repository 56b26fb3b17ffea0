// UUIDs (RFC 9562): random version 4 identifiers and the text forms peers send.
//
// The written form is always the hyphenated lowercase 36-character text. The reader accepts the
// four common text forms, with hexadecimal digits in either case:
//   32 digits                            "67e5504410b1426f9247bb680e5fe0c8"
//   hyphenated 8-4-4-4-12 (36 chars)     "67e55044-10b1-426f-9247-bb680e5fe0c8"
//   hyphenated in braces (38 chars)      "{67e55044-10b1-426f-9247-bb680e5fe0c8}"
//   hyphenated after "urn:uuid:" (45)    "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"
// Any version and variant is accepted; only the form is checked. Errors are short texts that a
// record reader can put behind its own prefix.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace halvo::core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A new random version 4 UUID (from the operating system's random source).
  [[nodiscard]] static Uuid random_v4();
  // The hyphenated lowercase text.
  [[nodiscard]] std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A new random version 4 UUID as hyphenated lowercase text.
[[nodiscard]] std::string new_uuid_v4();

// Reads one of the four text forms above. A refusal explains itself in one short line, such as
// "invalid length: expected 32, 36, 38 or 45 characters, found 35" or
// "invalid character: expected a hexadecimal digit, found 'g' at 3".
[[nodiscard]] std::expected<Uuid, std::string> parse_uuid(std::string_view text);

// Takes exactly 16 bytes; other lengths fail with
// "invalid length: expected 16 bytes, found N".
[[nodiscard]] std::expected<Uuid, std::string> uuid_from_bytes(ByteView bytes);

}  // namespace halvo::core
