// Signing the local device's descriptor with the account key, and checking a received one.
//
// Signing reads the local device and the registry epoch and makes the local device's stored
// peer id follow the node's current one; the descriptor itself is not stored. Verification is
// pure and safe on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/clock.h"
#include "core/version.h"
#include "crypto/signature.h"
#include "records/device_descriptor.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::int64_t kSignedDeviceDescriptorVersion = 2;
inline constexpr std::chrono::seconds kDeviceDescriptorValidity{2'592'000};  // 30 days
inline constexpr std::string_view kDeviceDescriptorAppVersion = core::kVersion;

// The text the account signs: "halvo-device-descriptor:v" version, then "|" and each of
// account_id, device_id, device_signing_public_key, device_peer_id, issued_at, expires_at and
// registry_epoch, and from version 2 on "|" app_version (empty when absent).
[[nodiscard]] std::string device_descriptor_signing_text(
    const records::DeviceDescriptor& descriptor);

// A version-2 descriptor of the local device issued now and valid for 30 days, or none when the
// profile has no local device (nothing is written then).
[[nodiscard]] core::Result<std::optional<records::DeviceDescriptor>> sign_local_device_descriptor(
    Storage& storage, const crypto::Ed25519KeyPair& account_key, std::string_view account_id,
    std::string_view peer_id, const core::Clock& clock = core::SystemClock::instance());

// In order: version 1 or 2 and account_id equal to the expected text, expires_at readable and
// later than now (InvalidSignature otherwise); account_id and the signature standard base64
// (Internal "invalid base64" otherwise); the Ed25519 signature over the signing text under the
// account key (InvalidSignature otherwise).
[[nodiscard]] core::Result<void> verify_device_descriptor(
    const records::DeviceDescriptor& descriptor, std::string_view expected_account_id,
    std::chrono::system_clock::time_point now);

}  // namespace halvo::storage
