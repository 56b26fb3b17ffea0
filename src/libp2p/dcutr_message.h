// The hole-punch messages of the direct connection upgrade through a relay ("/libp2p/dcutr"):
// CONNECT (with the sender's observed addresses) and SYNC, each a protobuf with an
// unsigned-varint length prefix of at most kMaxHolePunchMessage bytes. The frame helpers are
// shared with the AutoNAT client, whose messages are framed the same way with their own limit.
//
// The readers never read past the message they parse, so one stream carries several exchanges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "libp2p/address.h"
#include "libp2p/byte_stream.h"

namespace halvo::libp2p {

inline constexpr std::string_view kDcutrProtocol = "/libp2p/dcutr";
inline constexpr std::size_t kMaxHolePunchMessage = 4096;

enum class HolePunchType : std::uint32_t { Connect = 100, Sync = 300 };

struct HolePunchMessage {
  HolePunchType type = HolePunchType::Connect;
  // The observed addresses as sent; entries that do not parse are left out by the reader.
  std::vector<Multiaddr> observed_addresses;

  friend bool operator==(const HolePunchMessage&, const HolePunchMessage&) = default;
};

// The protobuf body (no prefix).
[[nodiscard]] core::Bytes encode_hole_punch(const HolePunchMessage& message);
// Protocol errors: not a protobuf, no type, a type other than CONNECT or SYNC.
[[nodiscard]] Expected<HolePunchMessage> decode_hole_punch(core::ByteView body);

// One length-prefixed frame. The writer refuses bodies over `limit` (LimitExceeded); the reader
// fails with LimitExceeded on a prefix announcing more than `limit`, before reading the body,
// with ConnectionClosed when the stream ends first, and names `what` in its errors.
Task<Expected<void>> write_length_prefixed(ByteStream& stream, core::ByteView body,
                                           std::size_t limit, std::string_view what);
Task<Expected<core::Bytes>> read_length_prefixed(ByteStream& stream, std::size_t limit,
                                                 std::string_view what);

Task<Expected<void>> write_hole_punch(ByteStream& stream, const HolePunchMessage& message);
Task<Expected<HolePunchMessage>> read_hole_punch(ByteStream& stream);

}  // namespace halvo::libp2p
