/*
 * Turns an Ed25519 key pair's seed into base64 text sealed under the storage key, and such text
 * back into a pair, wiping the temporary plaintext copies on success and failure alike.
 */
#include "crypto/device.h"

#include "core/base64.h"
#include "core/try.h"
#include "crypto/storage_crypto.h"

namespace halvo::crypto {

using core::AppError;
using core::AppErrorKind;

core::Result<GeneratedDeviceKeys> generate_device_keys(core::ByteView storage_key) {
  Ed25519KeyPair pair = Ed25519KeyPair::generate();
  std::string seed_text = core::base64_encode(pair.seed().view());
  auto sealed = encrypt_field(storage_key, seed_text);
  // Wiped before the result is checked, so that the failure return is covered too.
  secure_wipe(seed_text);
  if (!sealed) {
    return core::fail(AppErrorKind::MessageEncryptionFailed);
  }
  // Braced initialisers run left to right: both reads of the public key come before pair is moved
  // from.
  GeneratedDeviceKeys keys{public_key_fingerprint(pair.public_key()),
                           core::base64_encode(pair.public_key()), std::move(*sealed),
                           std::move(pair)};
  return keys;
}

core::Result<Ed25519KeyPair> open_sealed_signing_key(core::ByteView storage_key,
                                                     std::string_view sealed_seed) {
  HALVO_TRY_ASSIGN(auto seed_text, decrypt_field(storage_key, sealed_seed));
  auto seed = core::base64_decode(seed_text);
  secure_wipe(seed_text);
  if (!seed) {
    return core::fail(AppError::internal("invalid base64"));
  }
  // The view below spans kEd25519SeedSize bytes whatever was decoded, so a shorter seed would be
  // read past its end.
  if (seed->size() != kEd25519SeedSize) {
    secure_wipe(*seed);
    return core::fail(AppErrorKind::IllegalState);
  }
  Ed25519KeyPair pair = Ed25519KeyPair::from_seed(Ed25519SeedView(seed->data(), kEd25519SeedSize));
  secure_wipe(*seed);
  return pair;
}

}  // namespace halvo::crypto
