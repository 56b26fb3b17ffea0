// The Kademlia DHT wire message ("/ipfs/kad/1.0.0"): the protobuf `Message` of libp2p's
// kad-dht protocol, of which this node, a client only, writes FIND_NODE requests and
// reads the closer peers of the answers. Each message on a stream is prefixed with its length
// as an unsigned varint.
//
// The reader is bounded against hostile peers: a message over kMaxKadMessage bytes is refused
// before it is read, every nested length must fit inside its parent, and only the first
// kMaxCloserPeers peers with at most kMaxAddrsPerCloserPeer addresses each are kept (the rest is
// skipped unread into memory). A peer whose id is not a valid peer id is skipped; an address
// that does not parse is skipped, so that one unknown transport does not lose the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "libp2p/address.h"
#include "libp2p/byte_stream.h"

namespace halvo::libp2p::kad {

inline constexpr std::string_view kKadProtocol = "/ipfs/kad/1.0.0";
// The largest message either side reads (the usual 16 KiB packet bound of the DHT).
inline constexpr std::size_t kMaxKadMessage = 16 * 1024;
inline constexpr std::size_t kMaxCloserPeers = 20;
inline constexpr std::size_t kMaxAddrsPerCloserPeer = 16;

enum class KadMessageType : std::uint32_t {
  PutValue = 0,
  GetValue = 1,
  AddProvider = 2,
  GetProviders = 3,
  FindNode = 4,
  Ping = 5,
};

struct KadPeer {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct KadMessage {
  KadMessageType type = KadMessageType::FindNode;
  core::Bytes key;
  std::vector<KadPeer> closer_peers;
};

// A FIND_NODE request for `target` (its key is the binary peer id), without the prefix.
[[nodiscard]] core::Bytes encode_find_node(const PeerId& target);
// Any message with closer peers (a server's answer), without the prefix; for tests and peers.
[[nodiscard]] core::Bytes encode_kad_message(const KadMessage& message);
// Reads one message body (no prefix) with the bounds above.
[[nodiscard]] Expected<KadMessage> decode_kad_message(core::ByteView body);

// Writes one length-prefixed message.
Task<Expected<void>> write_kad_message(ByteStream& stream, core::ByteView body);
// Reads one length-prefixed message body, refusing one over kMaxKadMessage bytes before any of
// it is read.
Task<Expected<core::Bytes>> read_kad_frame(ByteStream& stream);

}  // namespace halvo::libp2p::kad
