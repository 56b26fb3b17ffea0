// Ed25519 (RFC 8032) identities: key pairs, signing, the one signature check of the program,
// and the short public-key fingerprint.
//
// Verification is the plain cofactorless RFC 8032 equation as OpenSSL implements it: exact
// lengths, lenient point decoding (y taken modulo p), S must be below the group order L,
// small-order keys are not refused in advance, [S]B - [k]A is encoded and compared with R.
// Signing and key generation use libsodium. All functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/bytes.h"
#include "crypto/secret.h"

namespace halvo::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;
using Ed25519SeedView = std::span<const std::uint8_t, kEd25519SeedSize>;

// The 32-byte seed (the RFC 8032 secret key) and its public key. The expanded secret is never
// kept: signing lays the seed and the public key out as libsodium's signing key for the one
// call and wipes it.
class Ed25519KeyPair {
 public:
  // A new pair from a seed drawn from the system's random source.
  [[nodiscard]] static Ed25519KeyPair generate();
  // RFC 8032 section 5.1.5 key generation from a seed. Cannot fail.
  [[nodiscard]] static Ed25519KeyPair from_seed(Ed25519SeedView seed);

  [[nodiscard]] const SecretBytes& seed() const noexcept { return seed_; }
  [[nodiscard]] const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
  // Pure Ed25519 signature of message (no prehash, no context).
  [[nodiscard]] Ed25519Signature sign(core::ByteView message) const;

  // A copy of the seed and of its public key: the key is not derived again (a scalar
  // multiplication, the most of what a session copy cost).
  [[nodiscard]] Ed25519KeyPair clone() const {
    Ed25519KeyPair pair;
    pair.seed_ = seed_.clone();
    pair.public_key_ = public_key_;
    return pair;
  }

 private:
  Ed25519KeyPair() = default;
  SecretBytes seed_;
  Ed25519PublicKey public_key_{};
};

// The identity key pair rebuilt from its stored seed.
[[nodiscard]] inline Ed25519KeyPair identity_keypair_from_seed(Ed25519SeedView seed) {
  return Ed25519KeyPair::from_seed(seed);
}

// True when signature (64 bytes) is a valid Ed25519 signature of message under public_key
// (32 bytes). Wrong lengths, an undecodable key, a non-canonical S and a failed equation all
// give false, and are not told apart.
[[nodiscard]] bool verify_ed25519_signature(core::ByteView public_key, core::ByteView message,
                                            core::ByteView signature) noexcept;

// The Ed25519 signature of message in standard base64 with padding (88 characters).
[[nodiscard]] std::string sign_text_ed25519(const Ed25519KeyPair& signing_key,
                                            core::ByteView message);

// Appends two lowercase hex digits per byte, in order.
void append_hex_bytes(core::ByteView bytes, std::string& text);

// Lowercase hex of the first 16 bytes of SHA-256(public_key): always 32 characters.
[[nodiscard]] std::string public_key_fingerprint(core::ByteView public_key);

}  // namespace halvo::crypto
