// Hexadecimal text of bytes, two digits per byte.
//
// The writer uses lowercase digits. The reader accepts lowercase and uppercase digits, needs an
// even number of them and refuses anything else (spaces, "0x", separators) with std::nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace halvo::core {

[[nodiscard]] std::string hex_encode(ByteView bytes);
[[nodiscard]] std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace halvo::core
