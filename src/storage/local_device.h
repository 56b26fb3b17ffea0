// This installation's device identity: the single `local_device` row (id 1) and the registry
// epoch raised each time this database creates one. The device's Ed25519 seed is stored as an
// encrypted field under the storage key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "storage/db.h"

namespace halvo::storage {

// The label a new device gets (the platform's name).
inline constexpr std::string_view kLocalDeviceLabel = "Linux";

struct LocalDevice {
  std::string device_id;  // fingerprint of the device's public signing key
  std::string device_signing_public_key;
  std::optional<std::string> device_peer_id;
  std::optional<std::string> label;

  friend bool operator==(const LocalDevice&, const LocalDevice&) = default;
};

// The row, or none when the table is empty.
[[nodiscard]] core::Result<std::optional<LocalDevice>> get_local_device(Storage& storage);
// `device_registry_epoch`: absent or unreadable is 0.
[[nodiscard]] core::Result<std::int64_t> get_device_registry_epoch(Storage& storage);
// Returns the device, creating it (new key pair, seed sealed under the storage key, label,
// epoch raised by one) or filling a missing label first. Uses the caller's connection, so it
// runs inside the caller's transaction when one is open.
[[nodiscard]] core::Result<LocalDevice> ensure_local_device(Storage& storage,
                                                            core::ByteView storage_key);

}  // namespace halvo::storage
