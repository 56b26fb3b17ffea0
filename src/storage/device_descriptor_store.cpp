/*
 * Issues the signed descriptor of the local device and checks descriptors against an expected
 * account. Both directions build the signed text with the same function, so a signature holds only
 * while the two sides agree on that text. Signing first brings the stored peer id up to date, then
 * fills the fields and signs last. Checking goes from the cheap field tests to the signature.
 */
#include "storage/device_descriptor_store.h"

#include "core/base64.h"
#include "core/time.h"
#include "storage/detail/query.h"
#include "storage/local_device.h"

namespace halvo::storage {

std::string device_descriptor_signing_text(const records::DeviceDescriptor& descriptor) {
  return descriptor.canonical_text();
}

core::Result<std::optional<records::DeviceDescriptor>> sign_local_device_descriptor(
    Storage& storage, const crypto::Ed25519KeyPair& account_key, std::string_view account_id,
    std::string_view peer_id, const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto device, get_local_device(storage));
  if (!device) {
    return std::optional<records::DeviceDescriptor>();
  }
  // The comparison is between optionals, so a stored peer id that was never set also differs and
  // is filled in. When the ids already match, nothing is written.
  if (device->device_peer_id != std::optional<std::string>(std::string(peer_id))) {
    HALVO_TRY_ASSIGN(
        auto updated,
        storage.execute("UPDATE local_device SET device_peer_id = ?1 WHERE id = 1", {peer_id}));
    (void)updated;
  }
  HALVO_TRY_ASSIGN(auto epoch, get_device_registry_epoch(storage));
  // One reading of the clock serves both stamps, so expires_at lies exactly the validity period
  // after issued_at.
  const auto now = clock.wall_now();
  records::DeviceDescriptor descriptor;
  descriptor.version = kSignedDeviceDescriptorVersion;
  descriptor.account_id = std::string(account_id);
  descriptor.device_id = device->device_id;
  descriptor.device_signing_public_key = device->device_signing_public_key;
  descriptor.device_peer_id = std::string(peer_id);
  descriptor.issued_at = core::format_rfc3339(now);
  descriptor.expires_at = core::format_rfc3339(now + kDeviceDescriptorValidity);
  descriptor.registry_epoch = epoch;
  descriptor.app_version = std::string(kDeviceDescriptorAppVersion);
  // Every signed field must be set by now: changing one after this step would make the signature
  // fail on checking.
  const auto signature =
      account_key.sign(core::as_bytes(device_descriptor_signing_text(descriptor)));
  descriptor.signature_by_account = core::base64_encode(signature);
  return std::optional<records::DeviceDescriptor>(std::move(descriptor));
}

core::Result<void> verify_device_descriptor(const records::DeviceDescriptor& descriptor,
                                            std::string_view expected_account_id,
                                            std::chrono::system_clock::time_point now) {
  if ((descriptor.version != 1 && descriptor.version != 2) ||
      descriptor.account_id != expected_account_id) {
    return core::fail(core::AppErrorKind::InvalidSignature);
  }
  const auto expires = core::parse_rfc3339(descriptor.expires_at);
  // A descriptor whose expiry equals now has already expired.
  if (!expires || !(now < *expires)) {
    return core::fail(core::AppErrorKind::InvalidSignature);
  }
  const std::string text = device_descriptor_signing_text(descriptor);
  // The account id is itself the base64 public key. Since it was matched with the expected id
  // above, a descriptor signed by another account's key cannot pass under this one.
  const auto key = core::base64_decode(descriptor.account_id);
  if (!key) {
    return core::fail(core::AppError::internal("invalid base64"));
  }
  const auto signature = core::base64_decode(descriptor.signature_by_account);
  if (!signature) {
    return core::fail(core::AppError::internal("invalid base64"));
  }
  if (!crypto::verify_ed25519_signature(*key, core::as_bytes(text), *signature)) {
    return core::fail(core::AppErrorKind::InvalidSignature);
  }
  return {};
}

}  // namespace halvo::storage
