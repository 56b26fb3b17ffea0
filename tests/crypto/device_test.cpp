// Device keys: generation and reopening from the sealed seed.
#include "crypto/device.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/storage_crypto.h"

namespace halvo::crypto {
namespace {

using core::AppError;
using core::AppErrorKind;

// Both tests seal under this key; the "wrong key" row opens with 32 bytes of 0x72 instead, so that
// only the value differs, not the length.
const core::Bytes kStorageKey(32, 0x71);

TEST(DeviceKeys, GeneratedKeysReopenFromTheirSealedSeed) {
  auto keys = generate_device_keys(kStorageKey);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->device_id, public_key_fingerprint(keys->signing_key.public_key()));
  // Padded base64 writes 3 bytes as 4 characters, so a 32-byte key takes 11 groups, the last one
  // padded: 44.
  EXPECT_EQ(keys->device_signing_public_key.size(), 44u);
  EXPECT_EQ(
      *core::base64_decode(keys->device_signing_public_key),
      core::Bytes(keys->signing_key.public_key().begin(), keys->signing_key.public_key().end()));
  auto reopened = open_sealed_signing_key(kStorageKey, keys->encrypted_device_private_key);
  ASSERT_TRUE(reopened);
  // The private halves are not compared; matching public keys show that the same seed came back.
  EXPECT_EQ(reopened->public_key(), keys->signing_key.public_key());

  // The identity's sealed seed has the same form.
  auto identity = generate_identity_keys(kStorageKey);
  ASSERT_TRUE(identity);
  EXPECT_EQ(open_sealed_signing_key(kStorageKey, identity->encrypted_private_key)->public_key(),
            identity->signing_key.public_key());

  // A 3-byte key fails while sealing, hence the encryption error and not the decryption one that
  // opening gives.
  EXPECT_EQ(generate_device_keys(core::Bytes(3)).error(),
            AppError(AppErrorKind::MessageEncryptionFailed));
}

TEST(DeviceKeys, SealedSeedRefusals) {
  struct Row {
    const char* name;
    std::string sealed;
    core::Bytes key;
    AppError error;
  };
  // The first two rows fail at decryption. The other three are sealed under the right key, so they
  // decrypt and fail later: '?' is outside the base64 alphabet, and 31 and 33 bytes lie just
  // either side of a 32-byte seed.
  const Row rows[] = {
      {"wrong key", generate_device_keys(kStorageKey)->encrypted_device_private_key,
       core::Bytes(32, 0x72), AppError(AppErrorKind::MessageDecryptionFailed)},
      {"not a field", "garbage", kStorageKey, AppError(AppErrorKind::MessageDecryptionFailed)},
      {"seed text not base64", *encrypt_field(kStorageKey, "seed?"), kStorageKey,
       AppError::internal("invalid base64")},
      {"31-byte seed", *encrypt_field(kStorageKey, core::base64_encode(core::Bytes(31, 1))),
       kStorageKey, AppError(AppErrorKind::IllegalState)},
      {"33-byte seed", *encrypt_field(kStorageKey, core::base64_encode(core::Bytes(33, 1))),
       kStorageKey, AppError(AppErrorKind::IllegalState)},
  };
  for (const Row& row : rows) {
    auto pair = open_sealed_signing_key(row.key, row.sealed);
    // Stops the test here if a row opens, since error() is meaningful only on a failed result.
    ASSERT_FALSE(pair) << row.name;
    EXPECT_EQ(pair.error(), row.error) << row.name;
  }
}

}  // namespace
}  // namespace halvo::crypto
