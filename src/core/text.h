// Text helpers shared by every library: UTF-8 validation, encoding and lossy repair, and the
// white-space trims. All of them work on bytes and allocate only where they return a string.
#pragma once

#include <string>
#include <string_view>

namespace halvo::core {

// Whether the text is well-formed UTF-8 (RFC 3629: no overlong forms, no UTF-16 surrogates,
// nothing above U+10FFFF, no truncated sequence).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// The text with every ill-formed sequence replaced by U+FFFD, one per maximal subpart (the
// replacement practice the Unicode standard recommends in its chapter 3).
[[nodiscard]] std::string to_utf8_lossy(std::string_view text);

// Appends the code point as UTF-8 (1 to 4 bytes). The caller passes a scalar value: surrogates
// and values above U+10FFFF are not checked and come out as the bit pattern says.
void append_utf8(std::string& out, char32_t code_point);

// The text without leading and trailing ASCII white space (space, tab, CR, LF, FF, VT).
[[nodiscard]] std::string_view trim_ascii(std::string_view text) noexcept;

// The text without leading and trailing Unicode White_Space characters. Characters are decoded
// by their bit patterns only (an overlong form counts as the character it spells); bytes that
// form no sequence are never white space and stay.
[[nodiscard]] std::string_view trim_unicode(std::string_view text) noexcept;

// Whether any character of the text is Unicode White_Space (decoded as trim_unicode does).
[[nodiscard]] bool contains_unicode_white_space(std::string_view text) noexcept;

}  // namespace halvo::core
