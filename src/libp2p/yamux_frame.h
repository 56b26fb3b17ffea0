// The Yamux frame header (yamux specification): shared by the session's writer and reader and
// by the tests' scripted peers, so the two sides cannot drift.
//
//   version (1 byte, 0) | type (1) | flags (2, big-endian) | stream id (4) | length (4)
//
// For Data frames the length is the payload size that follows; for Window Update frames it is
// the window increase; for Ping it is the opaque value; for Go Away the error code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/bytes.h"

namespace halvo::libp2p {

inline constexpr std::size_t kYamuxHeaderSize = 12;
inline constexpr std::uint8_t kYamuxVersion = 0;

enum class YamuxType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace yamux_flag {
inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;
}  // namespace yamux_flag

// Go Away error codes.
enum class YamuxGoAway : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct YamuxHeader {
  std::uint8_t version = kYamuxVersion;
  YamuxType type = YamuxType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  friend bool operator==(const YamuxHeader&, const YamuxHeader&) = default;
};

inline std::array<std::uint8_t, kYamuxHeaderSize> encode_yamux_header(const YamuxHeader& h) {
  return {h.version,
          static_cast<std::uint8_t>(h.type),
          static_cast<std::uint8_t>(h.flags >> 8),
          static_cast<std::uint8_t>(h.flags),
          static_cast<std::uint8_t>(h.stream_id >> 24),
          static_cast<std::uint8_t>(h.stream_id >> 16),
          static_cast<std::uint8_t>(h.stream_id >> 8),
          static_cast<std::uint8_t>(h.stream_id),
          static_cast<std::uint8_t>(h.length >> 24),
          static_cast<std::uint8_t>(h.length >> 16),
          static_cast<std::uint8_t>(h.length >> 8),
          static_cast<std::uint8_t>(h.length)};
}

// Reads the fields without judging them; the session checks version and type.
inline YamuxHeader decode_yamux_header(core::ByteView b) {
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
  };
  return YamuxHeader{b[0], static_cast<YamuxType>(b[1]),
                     static_cast<std::uint16_t>((b[2] << 8) | b[3]), be32(4), be32(8)};
}

}  // namespace halvo::libp2p
