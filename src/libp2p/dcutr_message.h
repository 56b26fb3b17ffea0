// The hole-punch messages of the direct connection upgrade through a relay ("/libp2p/dcutr"):
// CONNECT (with the sender's observed addresses) and SYNC, each a protobuf with an
// unsigned-varint length prefix of at most kMaxHolePunchMessage bytes.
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
#include "libp2p/length_prefixed.h"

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

Task<Expected<void>> write_hole_punch(ByteStream& stream, const HolePunchMessage& message);
Task<Expected<HolePunchMessage>> read_hole_punch(ByteStream& stream);

}  // namespace halvo::libp2p
