// The identify protocol (libp2p identify specification): a peer's public key, versions,
// listen addresses, supported protocols and the address it observed us at, sent as one
// uvarint-length-prefixed protobuf message on "/ipfs/id/1.0.0" (the answering side writes and
// closes) and pushed unasked on "/ipfs/id/push/1.0.0".
//
// Our message is kept under kMaxIdentifyMessage bytes: when the lists would make it larger,
// trailing listen addresses and then trailing protocols are left out. Inbound messages are read
// up to kMaxInboundIdentifyMessage bytes; unknown addresses in them are skipped, as the
// specification asks of readers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libp2p/address.h"
#include "libp2p/byte_stream.h"

namespace halvo::libp2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr std::size_t kMaxIdentifyMessage = 4095;  // ours stays under 4096 bytes
inline constexpr std::size_t kMaxInboundIdentifyMessage = 8192;

struct IdentifyInfo {
  std::optional<PublicKey> public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;
};

// The protobuf message without the length prefix, trimmed to kMaxIdentifyMessage bytes.
[[nodiscard]] core::Bytes encode_identify(const IdentifyInfo& info);
// Reads a message; a public key that is present must be a valid Ed25519 key.
[[nodiscard]] Expected<IdentifyInfo> decode_identify(core::ByteView message);

// Writes the prefixed message and closes the writing side.
Task<Expected<void>> write_identify(ByteStream& stream, const IdentifyInfo& info);
// Reads one prefixed message (the remote closes afterwards).
Task<Expected<IdentifyInfo>> read_identify(ByteStream& stream);

}  // namespace halvo::libp2p
