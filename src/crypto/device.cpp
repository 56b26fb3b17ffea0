#include "crypto/device.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/storage_crypto.h"

namespace halvo::crypto {

using core::AppError;
using core::AppErrorKind;

std::string device_descriptor_signing_text(const DeviceDescriptor& d) {
  std::string text = fmt::format("halvo-device-descriptor:v{}|{}|{}|{}|{}|{}|{}|{}", d.version,
                                 d.account_id, d.device_id, d.device_signing_public_key,
                                 d.device_peer_id, d.issued_at, d.expires_at, d.registry_epoch);
  if (d.version >= 2) {
    text.push_back('|');
    if (d.app_version) {
      text += *d.app_version;
    }
  }
  return text;
}

DeviceDescriptor sign_device_descriptor(const Ed25519KeyPair& account_key, std::string account_id,
                                        std::string device_id,
                                        std::string device_signing_public_key,
                                        std::string device_peer_id, std::int64_t registry_epoch,
                                        std::chrono::system_clock::time_point now) {
  DeviceDescriptor d;
  d.version = kDeviceDescriptorVersion;
  d.account_id = std::move(account_id);
  d.device_id = std::move(device_id);
  d.device_signing_public_key = std::move(device_signing_public_key);
  d.device_peer_id = std::move(device_peer_id);
  d.issued_at = core::format_rfc3339(now);
  d.expires_at = core::format_rfc3339(now + kDeviceDescriptorValidity);
  d.registry_epoch = registry_epoch;
  d.app_version = std::string(kDeviceDescriptorAppVersion);
  d.signature_by_account =
      sign_text_ed25519(account_key, core::as_bytes(device_descriptor_signing_text(d)));
  return d;
}

core::Result<void> verify_device_descriptor(const DeviceDescriptor& d,
                                            std::string_view expected_account_id,
                                            std::chrono::system_clock::time_point now) {
  if ((d.version != 1 && d.version != 2) || d.account_id != expected_account_id) {
    return core::fail(AppErrorKind::InvalidSignature);
  }
  const auto expires = core::parse_rfc3339(d.expires_at);
  if (!expires || !(now < *expires)) {
    return core::fail(AppErrorKind::InvalidSignature);
  }
  const std::string text = device_descriptor_signing_text(d);
  const auto key = core::base64_decode(d.account_id);
  if (!key) {
    return core::fail(AppError::internal("invalid base64"));
  }
  const auto signature = core::base64_decode(d.signature_by_account);
  if (!signature) {
    return core::fail(AppError::internal("invalid base64"));
  }
  if (!verify_ed25519_signature(*key, core::as_bytes(text), *signature)) {
    return core::fail(AppErrorKind::InvalidSignature);
  }
  return {};
}

core::Result<GeneratedDeviceKeys> generate_device_keys(core::ByteView storage_key) {
  Ed25519KeyPair pair = Ed25519KeyPair::generate();
  std::string seed_text = core::base64_encode(pair.seed().view());
  auto sealed = encrypt_field(storage_key, seed_text);
  secure_wipe(seed_text);
  if (!sealed) {
    return core::fail(AppErrorKind::MessageEncryptionFailed);
  }
  GeneratedDeviceKeys keys{public_key_fingerprint(pair.public_key()),
                           core::base64_encode(pair.public_key()), std::move(*sealed),
                           std::move(pair)};
  return keys;
}

core::Result<Ed25519KeyPair> open_sealed_signing_key(core::ByteView storage_key,
                                                     std::string_view sealed_seed) {
  auto seed_text = decrypt_field(storage_key, sealed_seed);
  if (!seed_text) {
    return core::fail(seed_text.error());
  }
  auto seed = core::base64_decode(*seed_text);
  secure_wipe(*seed_text);
  if (!seed) {
    return core::fail(AppError::internal("invalid base64"));
  }
  if (seed->size() != kEd25519SeedSize) {
    secure_wipe(*seed);
    return core::fail(AppErrorKind::IllegalState);
  }
  Ed25519KeyPair pair = Ed25519KeyPair::from_seed(Ed25519SeedView(seed->data(), kEd25519SeedSize));
  secure_wipe(*seed);
  return pair;
}

}  // namespace halvo::crypto
