/*
 * Checks key lengths, calls ensure_sodium() and turns libsodium's return codes into Results around
 * two scalar multiplications: one with the base point for public keys, one with a peer's key for
 * shared secrets. Generation draws a random secret and then goes through the same derivation as a
 * given one.
 */
#include "crypto/x25519.h"

#include <sodium.h>

#include "crypto/detail/sodium_init.h"
#include "crypto/random.h"

namespace halvo::crypto {

// The calls below pass bare pointers without lengths, so these sizes must match libsodium's.
static_assert(crypto_scalarmult_BYTES == kX25519KeySize);
static_assert(crypto_scalarmult_SCALARBYTES == kX25519KeySize);

core::Result<X25519KeyPair> x25519_from_secret(core::ByteView secret_key) {
  if (secret_key.size() != kX25519KeySize) {
    return core::fail(core::AppError::internal("x25519 secret key must be 32 bytes"));
  }
  detail::ensure_sodium();
  X25519KeyPair pair{SecretBytes(secret_key), {}};
  if (crypto_scalarmult_base(pair.public_key.data(), pair.secret_key.data()) != 0) {
    return core::fail(core::AppError::internal("x25519 public key derivation failed"));
  }
  return pair;
}

X25519KeyPair x25519_generate() {
  // Sized to pass the length check in x25519_from_secret, whose result is dereferenced unchecked.
  SecretBytes secret(kX25519KeySize);
  random_bytes(secret.span());
  // A random scalar never fails the base-point multiplication.
  return *x25519_from_secret(secret.view());
}

core::Result<SecretBytes> x25519_shared_secret(core::ByteView secret_key,
                                               core::ByteView peer_public_key) {
  if (secret_key.size() != kX25519KeySize || peer_public_key.size() != kX25519KeySize) {
    return core::fail(core::AppError::internal("x25519 keys must be 32 bytes"));
  }
  detail::ensure_sodium();
  SecretBytes shared(kX25519KeySize);
  // libsodium returns -1 when the result is all zeros.
  if (crypto_scalarmult(shared.data(), secret_key.data(), peer_public_key.data()) != 0) {
    return core::fail(core::AppError::internal("x25519 peer key has small order"));
  }
  return shared;
}

}  // namespace halvo::crypto
