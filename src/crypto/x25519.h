// X25519 Diffie-Hellman (RFC 7748) through libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/app_error.h"
#include "core/bytes.h"
#include "crypto/secret.h"

namespace halvo::crypto {

inline constexpr std::size_t kX25519KeySize = 32;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeySize>;

struct X25519KeyPair {
  SecretBytes secret_key;  // 32 bytes; clamped by the scalar multiplication, stored as drawn
  X25519PublicKey public_key{};
};

// A new key pair from the system's random source.
[[nodiscard]] X25519KeyPair x25519_generate();
// The key pair of a given 32-byte secret; other lengths fail with Internal.
[[nodiscard]] core::Result<X25519KeyPair> x25519_from_secret(core::ByteView secret_key);

// The shared secret X25519(secret_key, peer_public_key). Both inputs must be 32 bytes. The
// top bit of the peer key is ignored (RFC 7748 section 5). An all-zero result (a peer key of
// small order, RFC 7748 section 6.1) is refused. Failures are Internal.
[[nodiscard]] core::Result<SecretBytes> x25519_shared_secret(core::ByteView secret_key,
                                                             core::ByteView peer_public_key);

}  // namespace halvo::crypto
