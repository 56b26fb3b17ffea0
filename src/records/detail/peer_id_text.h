// The libp2p peer-id facts the bridge envelope check needs, kept here because the records layer
// does not link the libp2p stack: reading a peer-id text into its multihash, and deriving the
// multihash of a protobuf-encoded public key (libp2p peer-ids specification).
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace halvo::records::detail {

// The multihash of a peer-id text: the base58btc form ("12D3KooW...", "Qm...") or a CIDv1 in
// base32 ("b...") with the libp2p-key codec. The multihash must be an identity hash of at most
// 42 bytes or a SHA-256 hash. Anything else gives none.
[[nodiscard]] std::optional<core::Bytes> peer_id_multihash(std::string_view text);

// The public key inside a libp2p PublicKey protobuf (field 1 key type, field 2 key bytes, each
// once, in that order, nothing else), or none when it does not decode that way.
struct Libp2pPublicKey {
  std::uint64_t key_type = 0;  // 1 is Ed25519
  core::Bytes data;
};
[[nodiscard]] std::optional<Libp2pPublicKey> decode_libp2p_public_key(core::ByteView encoded);

// The peer id's multihash of an encoded public key: identity when it is at most 42 bytes long,
// else SHA-256.
[[nodiscard]] core::Bytes peer_id_multihash_of_key(core::ByteView encoded_public_key);

// The base58btc text of a multihash (the peer-id text form the program writes).
[[nodiscard]] std::string base58btc_encode(core::ByteView bytes);

}  // namespace halvo::records::detail
