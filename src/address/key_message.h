// The protobuf PublicKey and PrivateKey messages of libp2p keys (as libp2p peer ids encode them),
// read by hand: both are {required KeyType Type = 1; required bytes Data = 2;}.
#pragma once

#include <cstdint>
#include <string_view>

#include "address/error.h"
#include "core/bytes.h"

namespace halvo::address {

// The KeyType enumeration of the key encoding, by its wire numbers.
enum class KeyType : std::uint8_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

// "RSA", "Ed25519", "Secp256k1", "ECDSA".
[[nodiscard]] std::string_view key_type_name(KeyType type) noexcept;

struct KeyMessage {
  KeyType type;
  core::ByteView data;  // points into the bytes that were read
};

// Reads one key message. An identity key must have exactly one encoding, or two texts would
// name one key with different peer ids, so only the canonical bytes (08 <type> 12 <length>
// <data>) are accepted. The two refusals, both InvalidInput, are those of a protobuf reader
// followed by a comparison with the re-encoded message:
// - "<what> is not a valid protobuf key": malformed or truncated wire data, a field missing, an
//   unknown field or wire type, a type number outside the enumeration;
// - "<what> is not canonically encoded": a well-formed message with a field repeated, the
//   fields out of order or a varint longer than needed.
[[nodiscard]] Expected<KeyMessage> read_key_message(core::ByteView encoded, std::string_view what);

}  // namespace halvo::address
