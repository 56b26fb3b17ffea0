// Device keys and device descriptors: a device's own Ed25519 key pair, stored as the sealed
// base64 text of its seed, and the account's signed statement that a device belongs to it.
//
// Pure functions, safe on any thread. The storage layer reads and writes the local-device row
// and the registry epoch, then calls these to make keys and to sign; verification needs no
// storage at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "crypto/signature.h"

namespace halvo::crypto {

inline constexpr std::int64_t kDeviceDescriptorVersion = 2;
inline constexpr std::chrono::seconds kDeviceDescriptorValidity{2'592'000};  // 30 days
inline constexpr std::string_view kDeviceDescriptorAppVersion = "1.26.60";

// The fields of a device descriptor; its wire encodings live with the records.
struct DeviceDescriptor {
  std::int64_t version = kDeviceDescriptorVersion;
  std::string account_id;                 // the account's public key, standard base64
  std::string device_id;                  // fingerprint of the device's public key
  std::string device_signing_public_key;  // standard base64
  std::string device_peer_id;
  std::string issued_at;   // RFC 3339
  std::string expires_at;  // RFC 3339
  std::int64_t registry_epoch = 0;
  std::optional<std::string> app_version;
  std::string signature_by_account;  // standard base64 of 64 bytes

  friend bool operator==(const DeviceDescriptor&, const DeviceDescriptor&) = default;
};

// "halvo-device-descriptor:v" version "|" account_id "|" device_id "|" device_signing_public_key
// "|" device_peer_id "|" issued_at "|" expires_at "|" registry_epoch, and for version 2 or more
// "|" app_version (empty when absent). Fields are inserted as they are, unescaped.
[[nodiscard]] std::string device_descriptor_signing_text(const DeviceDescriptor& descriptor);

// Signs a version-2 descriptor of the local device, issued at `now` and valid for 30 days, with
// app_version "1.26.60".
[[nodiscard]] DeviceDescriptor sign_device_descriptor(const Ed25519KeyPair& account_key,
                                                      std::string account_id, std::string device_id,
                                                      std::string device_signing_public_key,
                                                      std::string device_peer_id,
                                                      std::int64_t registry_epoch,
                                                      std::chrono::system_clock::time_point now);

// Checks, in this order: version 1 or 2 and account_id equal to expected_account_id, expires_at
// readable and later than now (InvalidSignature otherwise); account_id and the signature
// decode as standard base64 (Internal "invalid base64" otherwise); the signature over the
// signing text verifies under the account key (InvalidSignature otherwise).
[[nodiscard]] core::Result<void> verify_device_descriptor(
    const DeviceDescriptor& descriptor, std::string_view expected_account_id,
    std::chrono::system_clock::time_point now);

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
