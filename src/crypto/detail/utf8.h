// Internal: strict UTF-8 validation (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF).
#pragma once

#include <string_view>

namespace halvo::crypto::detail {

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace halvo::crypto::detail
