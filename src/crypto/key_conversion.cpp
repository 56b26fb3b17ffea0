#include "crypto/key_conversion.h"

#include <sodium.h>

#include "crypto/detail/sodium_init.h"

namespace halvo::crypto {

SecretBytes ed25519_seed_to_x25519(Ed25519SeedView seed) {
  detail::ensure_sodium();
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed.data());
  SecretBytes secret(kX25519KeySize);
  crypto_sign_ed25519_sk_to_curve25519(secret.data(), expanded.data());
  secure_wipe(expanded);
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
