// Base64 text of bytes: the standard alphabet with padding (RFC 4648 section 4) and the URL-safe
// alphabet without padding (RFC 4648 section 5).
//
// Both readers are strict, so every byte string has exactly one accepted text: the padding must be
// exactly what the length needs, the unused low bits of the last character must be zero, and no
// whitespace, line break or character of the other alphabet is accepted. A refused text gives
// std::nullopt. All functions are thread-safe and do not allocate beyond their result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace halvo::core {

// Standard alphabet ("+", "/"), padded with "=" to a multiple of four characters.
[[nodiscard]] std::string base64_encode(ByteView bytes);
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_"), never padded; a padded text is refused.
[[nodiscard]] std::string base64url_encode(ByteView bytes);
[[nodiscard]] std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace halvo::core
