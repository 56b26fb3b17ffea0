// Text helpers of the settings readers: the lower-casing used to compare a stored value with a
// fixed set of ASCII words.
#pragma once

#include <string>
#include <string_view>

namespace halvo::storage::detail {

// Lower-cases the text for comparison with ASCII words: ASCII letters are lowered, and so is
// the one non-ASCII character whose full lower case is an ASCII letter (KELVIN SIGN, U+212A,
// becomes "k"). Every other character stays as it is and so can never match an ASCII word.
[[nodiscard]] std::string lower_for_ascii_compare(std::string_view text);

// Trims Unicode white space (core::trim_unicode), then lower-cases as above.
[[nodiscard]] std::string normalize_word(std::string_view text);

}  // namespace halvo::storage::detail
