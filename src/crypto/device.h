// Device keys: a device's own Ed25519 key pair, stored as the sealed base64 text of its seed
// (the identity's secret is stored the same way). The device descriptor record that an account
// signs for a device lives with the records, which build its text and call the signature
// helpers of signature.h.
//
// Pure functions, safe on any thread; the storage layer reads and writes the local-device row.
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "crypto/signature.h"

namespace halvo::crypto {

// A new device key pair and its stored texts.
struct GeneratedDeviceKeys {
  std::string device_id;                     // fingerprint of the public key
  std::string device_signing_public_key;     // standard base64, 44 characters
  std::string encrypted_device_private_key;  // encrypt_field of the seed's base64 text
  Ed25519KeyPair signing_key;
};
// Failure: MessageEncryptionFailed.
[[nodiscard]] core::Result<GeneratedDeviceKeys> generate_device_keys(core::ByteView storage_key);

// Rebuilds a key pair from its sealed seed text (the device's, or the identity's, which has the
// same form): decrypt_field's error; Internal "invalid base64"; IllegalState when the seed is
// not 32 bytes.
[[nodiscard]] core::Result<Ed25519KeyPair> open_sealed_signing_key(core::ByteView storage_key,
                                                                   std::string_view sealed_seed);

}  // namespace halvo::crypto
