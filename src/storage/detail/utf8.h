// UTF-8 checks shared by the column reads and the registry reader.
#pragma once

#include <string>
#include <string_view>

namespace halvo::storage::detail {

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// The text with every ill-formed sequence replaced by U+FFFD (maximal subparts, as the Unicode
// standard recommends).
[[nodiscard]] std::string to_utf8_lossy(std::string_view text);

}  // namespace halvo::storage::detail
