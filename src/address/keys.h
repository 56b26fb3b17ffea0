// libp2p public keys in the protobuf key encoding (peer-ids specification). Only Ed25519 keys
// are used and accepted; the other key types of the encoding are recognised and refused.
#pragma once

#include <array>
#include <compare>
#include <cstdint>

#include "address/error.h"
#include "address/key_message.h"
#include "core/bytes.h"

namespace halvo::address {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;

class PublicKey {
 public:
  using Ed25519Bytes = std::array<std::uint8_t, kEd25519PublicKeySize>;

  static PublicKey from_ed25519(const Ed25519Bytes& key) { return PublicKey(key); }
  // Any other length is InvalidInput.
  [[nodiscard]] static Expected<PublicKey> from_ed25519(core::ByteView key);

  // Reads the protobuf PublicKey message. Refuses other key types (Unsupported), a message with
  // fields missing, repeated or unknown, and a key whose length is not 32 (InvalidInput).
  [[nodiscard]] static Expected<PublicKey> from_protobuf(core::ByteView encoded);
  // The deterministic encoding: 08 01 12 20 followed by the 32 key bytes.
  [[nodiscard]] core::Bytes to_protobuf() const;

  [[nodiscard]] KeyType type() const noexcept { return KeyType::Ed25519; }
  [[nodiscard]] const Ed25519Bytes& ed25519() const noexcept { return key_; }

  // Ed25519 verification (RFC 8032) of `signature` over `message`.
  [[nodiscard]] bool verify(core::ByteView message, core::ByteView signature) const;

  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

 private:
  explicit PublicKey(const Ed25519Bytes& key) : key_(key) {}
  Ed25519Bytes key_;
};

}  // namespace halvo::address
