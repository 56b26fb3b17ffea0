// Base58btc (the Bitcoin alphabet), the text form of peer ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace halvo::address {

[[nodiscard]] std::string base58btc_encode(core::ByteView bytes);
// Nothing for an empty text or a character outside the alphabet.
[[nodiscard]] std::optional<core::Bytes> base58btc_decode(std::string_view text);

// RFC 4648 base32, lowercase, without padding: the multibase "b" form used by CIDs.
[[nodiscard]] std::string base32_lower_encode(core::ByteView bytes);
// Nothing for a character outside the alphabet, an impossible length or non-zero unused bits.
[[nodiscard]] std::optional<core::Bytes> base32_lower_decode(std::string_view text);

}  // namespace halvo::address
