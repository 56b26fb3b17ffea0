// Address-range tests on the binary values of /ip4 and /ip6 components, shared by the address
// rules of the node. A value of the wrong length matches no range.
#pragma once

#include <cstdint>

#include "core/bytes.h"

namespace halvo::p2p::detail {

// True when the four-byte value lies in a.b.c.d/bits.
inline bool ip4_in(core::ByteView v, std::uint8_t a, std::uint8_t b, int bits) noexcept {
  if (v.size() != 4) {
    return false;
  }
  const std::uint32_t value = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) |
                              (std::uint32_t{v[2]} << 8) | std::uint32_t{v[3]};
  const std::uint32_t net = (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16);
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (value & mask) == (net & mask);
}

// RFC 1918 space: 10/8, 172.16/12, 192.168/16.
inline bool ip4_rfc1918(core::ByteView v) noexcept {
  return ip4_in(v, 10, 0, 8) || ip4_in(v, 172, 16, 12) || ip4_in(v, 192, 168, 16);
}
inline bool ip4_link_local(core::ByteView v) noexcept {
  return ip4_in(v, 169, 254, 16);
}
inline bool ip4_shared(core::ByteView v) noexcept {
  return ip4_in(v, 100, 64, 10);
}
inline bool ip4_loopback(core::ByteView v) noexcept {
  return ip4_in(v, 127, 0, 8);
}
inline bool ip4_unspecified(core::ByteView v) noexcept {
  return ip4_in(v, 0, 0, 32);
}

inline bool ip6_unique_local(core::ByteView v) noexcept {
  return v.size() == 16 && (v[0] & 0xfe) == 0xfc;
}
inline bool ip6_link_local(core::ByteView v) noexcept {
  return v.size() == 16 && v[0] == 0xfe && (v[1] & 0xc0) == 0x80;
}
inline bool ip6_all_zero_but_last(core::ByteView v) noexcept {
  if (v.size() != 16) {
    return false;
  }
  for (std::size_t i = 0; i + 1 < 16; ++i) {
    if (v[i] != 0) {
      return false;
    }
  }
  return true;
}
inline bool ip6_unspecified(core::ByteView v) noexcept {
  return ip6_all_zero_but_last(v) && v[15] == 0;
}
inline bool ip6_loopback(core::ByteView v) noexcept {
  return ip6_all_zero_but_last(v) && v[15] == 1;
}

}  // namespace halvo::p2p::detail
