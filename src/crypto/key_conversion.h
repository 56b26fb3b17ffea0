// Conversions from Ed25519 identity keys to X25519 keys (the birational map of RFC 7748
// section 4.1), through libsodium, so that an identity can also agree keys by Diffie-Hellman.
#pragma once

#include "core/app_error.h"
#include "core/bytes.h"
#include "crypto/secret.h"
#include "crypto/signature.h"
#include "crypto/x25519.h"

namespace halvo::crypto {

// The X25519 secret of an Ed25519 seed: the first 32 bytes of SHA-512(seed), clamped (the same
// scalar Ed25519 signs with). Cannot fail.
[[nodiscard]] SecretBytes ed25519_seed_to_x25519(Ed25519SeedView seed);

// The Montgomery u-coordinate u = (1 + y) / (1 - y) of an Ed25519 public key. Fails with
// Internal for a key that is not 32 bytes or not a curve point, and also for a point of small
// order or outside the prime-order subgroup, which no honest key generation produces and with
// which no shared secret could be agreed.
[[nodiscard]] core::Result<X25519PublicKey> ed25519_public_to_x25519(
    core::ByteView ed25519_public_key);

}  // namespace halvo::crypto
