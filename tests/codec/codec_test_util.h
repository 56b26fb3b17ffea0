// Small helpers shared by the codec tests.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/hex.h"

namespace halvo::codec::test {

// Hex text to bytes; spaces are ignored so that table rows can group bytes.
inline core::Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') {
      compact.push_back(c);
    }
  }
  auto bytes = core::hex_decode(compact);
  return bytes ? *bytes : core::Bytes{0xDE, 0xAD};  // a malformed row shows up as a mismatch
}

inline std::string to_hex(core::ByteView bytes) {
  return core::hex_encode(bytes);
}

}  // namespace halvo::codec::test
