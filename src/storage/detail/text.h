// Text helpers of the settings readers: Unicode white-space trimming and the lower-casing used
// to compare a stored value with a fixed set of ASCII words.
#pragma once

#include <string>
#include <string_view>

namespace halvo::storage::detail {

// The text without leading and trailing Unicode White_Space characters. Invalid UTF-8 is kept.
[[nodiscard]] std::string_view trim_unicode(std::string_view text) noexcept;

// Lower-cases the text for comparison with ASCII words: ASCII letters are lowered, and so is
// the one non-ASCII character whose full lower case is an ASCII letter (KELVIN SIGN, U+212A,
// becomes "k"). Every other character stays as it is and so can never match an ASCII word.
[[nodiscard]] std::string lower_for_ascii_compare(std::string_view text);

// Trim, then lower-case as above.
[[nodiscard]] std::string normalize_word(std::string_view text);

// The text without leading and trailing ASCII white space (space, tab, CR, LF, FF, VT).
[[nodiscard]] std::string_view trim_ascii(std::string_view text) noexcept;

}  // namespace halvo::storage::detail
