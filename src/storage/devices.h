// The registry of known devices of accounts (`account_devices`): the user's own other devices
// and the devices of contacts' accounts, each learned from a device descriptor the caller has
// already verified, plus the local device's signing key. The local device row itself is in
// storage/local_device.h.
//
// Multi-statement writes run statement by statement on the caller's connection (wrap them in a
// transaction to make them atomic). Database failures are Internal with SQLite's text.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/bytes.h"
#include "crypto/signature.h"
#include "records/device_descriptor.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::int64_t kAccountDeviceRetention = 10;

struct AccountDevice {
  std::string device_id;
  std::string device_peer_id;
  std::string status;  // "active", "disabled_local" or "revoked_known"
  std::string first_seen_at;
  std::string last_seen_at;
  std::optional<std::string> label;
  std::optional<std::string> app_version;

  friend bool operator==(const AccountDevice&, const AccountDevice&) = default;
};

// The local device's key pair rebuilt from its sealed seed; none without a local device.
// decrypt_field's error; Internal "invalid base64"; IllegalState for a seed that is not 32 bytes.
[[nodiscard]] core::Result<std::optional<crypto::Ed25519KeyPair>> load_device_signing_key(
    Storage& storage, core::ByteView storage_key);

// The account's devices, most recently seen first (ties: most recently first seen).
[[nodiscard]] core::Result<std::vector<AccountDevice>> list_account_devices(
    Storage& storage, std::string_view account_id);

// Records a sighting of a verified descriptor: a row of the account holding the descriptor's
// peer id under another device id is dropped; the device's row is inserted, or updated when the
// descriptor is not older (higher epoch, or the same epoch and an expiry not earlier); the
// sighting refreshes last_seen_at and reactivates any status but "disabled_local" and
// "revoked_known"; the account keeps its 10 most recently seen devices.
[[nodiscard]] core::Result<void> upsert_account_device(Storage& storage,
                                                       const records::DeviceDescriptor& descriptor,
                                                       std::string_view seen_at);

[[nodiscard]] core::Result<bool> is_active_account_device(Storage& storage,
                                                          std::string_view account_id,
                                                          std::string_view device_peer_id);
[[nodiscard]] core::Result<bool> account_has_active_device(Storage& storage,
                                                           std::string_view account_id);
[[nodiscard]] core::Result<std::vector<std::string>> active_account_device_peers(
    Storage& storage, std::string_view account_id);
// The active device peers of every account, by account, each account's in the order
// active_account_device_peers gives them: one read for a whole contact list instead of one per
// contact (each its own read transaction).
using DevicePeersByAccount = std::map<std::string, std::vector<std::string>, std::less<>>;
[[nodiscard]] core::Result<DevicePeersByAccount> active_device_peers_by_account(Storage& storage);
// No such row is not an error.
[[nodiscard]] core::Result<void> set_account_device_label(Storage& storage,
                                                          std::string_view account_id,
                                                          std::string_view device_id,
                                                          std::string_view label);

}  // namespace halvo::storage
