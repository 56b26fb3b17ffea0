/*
 * Builds Ed25519 public keys from raw or protobuf bytes, writes them back, and checks signatures
 * with them. The protobuf reader ends in the raw-bytes one, so the length rule stands in one
 * place.
 */
#include "address/keys.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/try.h"
#include "crypto/signature.h"

namespace halvo::address {

Expected<PublicKey> PublicKey::from_ed25519(core::ByteView key) {
  if (key.size() != kEd25519PublicKeySize) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("Ed25519 public key must be 32 bytes, got {}", key.size()));
  }
  Ed25519Bytes bytes;
  std::ranges::copy(key, bytes.begin());
  return PublicKey(bytes);
}

Expected<PublicKey> PublicKey::from_protobuf(core::ByteView encoded) {
  HALVO_TRY_ASSIGN(const KeyMessage message, read_key_message(encoded, "public key"));
  // Only a well-formed, canonical message gets this far; a malformed RSA key is InvalidInput, not
  // Unsupported.
  if (message.type != KeyType::Ed25519) {
    return fail(ErrorKind::Unsupported,
                fmt::format("unsupported public key type {}", key_type_name(message.type)));
  }
  return from_ed25519(message.data);
}

core::Bytes PublicKey::to_protobuf() const {
  // Four header bytes and the key make 36; the length 0x20 fits a one-byte varint.
  core::Bytes out(4 + kEd25519PublicKeySize);
  out[0] = 0x08;  // field 1 (Type), varint
  out[1] = 0x01;  // Ed25519
  out[2] = 0x12;  // field 2 (Data), length-delimited
  out[3] = 0x20;  // 32 bytes
  std::ranges::copy(key_, out.begin() + 4);
  return out;
}

bool PublicKey::verify(core::ByteView message, core::ByteView signature) const {
  return crypto::verify_ed25519_signature(key_, message, signature);
}

}  // namespace halvo::address
