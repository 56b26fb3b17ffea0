// Test helper: bytes from hex literals (vectors are quoted in hex as the RFCs print them).
#pragma once

#include <stdexcept>
#include <string_view>

#include "core/bytes.h"
#include "core/hex.h"

namespace halvo::crypto::testing {

inline core::Bytes hex(std::string_view text) {
  auto bytes = core::hex_decode(text);
  if (!bytes) {
    throw std::invalid_argument("bad hex in test vector");
  }
  return *bytes;
}

inline std::string to_hex(core::ByteView bytes) {
  return core::hex_encode(bytes);
}

}  // namespace halvo::crypto::testing
