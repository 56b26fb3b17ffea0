// A small strict JSON reader and the string quoting of the writers, for the few JSON texts the
// store reads and writes itself (the profile registry, stored address lists, seed descriptors).
// The reader refuses duplicate object members, text after the value other than white space and
// nesting deeper than 128 levels.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvo::storage::detail {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number's literal text
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in document order

  [[nodiscard]] const JsonValue* member(std::string_view name) const noexcept;
  // The number as an unsigned integer when it is one (no fraction, no exponent, in range).
  [[nodiscard]] std::optional<std::uint64_t> as_uint() const noexcept;
};

// Parses a whole text; the error is a short description with the line and column.
[[nodiscard]] std::expected<JsonValue, std::string> parse_json(std::string_view text);

// A JSON string literal for the text (quotes included); the text must be valid UTF-8.
[[nodiscard]] std::string json_quote(std::string_view text);

// Parses a JSON array of strings; none when the text is not such an array.
[[nodiscard]] std::optional<std::vector<std::string>> parse_json_string_array(
    std::string_view text);

}  // namespace halvo::storage::detail
