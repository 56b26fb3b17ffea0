#include "crypto/key_conversion.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "crypto/detail/sodium_init.h"

namespace halvo::crypto {

SecretBytes ed25519_seed_to_x25519(Ed25519SeedView seed) {
  detail::ensure_sodium();
  // Hashed directly: going through the expanded signing key derived the Ed25519 public key
  // too, a scalar multiplication of which nothing is used here.
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> hash{};
  crypto_hash_sha512(hash.data(), seed.data(), seed.size());
  hash[0] &= 248;
  hash[31] &= 127;
  hash[31] |= 64;
  SecretBytes secret(kX25519KeySize);
  std::copy_n(hash.begin(), kX25519KeySize, secret.data());
  secure_wipe(hash);
  return secret;
}

core::Result<X25519PublicKey> ed25519_public_to_x25519(core::ByteView ed25519_public_key) {
  if (ed25519_public_key.size() != kEd25519PublicKeySize) {
    return core::fail(core::AppError::internal("ed25519 public key must be 32 bytes"));
  }
  detail::ensure_sodium();
  X25519PublicKey out{};
  if (crypto_sign_ed25519_pk_to_curve25519(out.data(), ed25519_public_key.data()) != 0) {
    return core::fail(core::AppError::internal("not a usable ed25519 public key"));
  }
  return out;
}

}  // namespace halvo::crypto
