/*
 * Reads this installation's device row and creates it on first use. ensure_local_device returns
 * the stored row if there is one; otherwise it generates a key pair, seals the seed, inserts the
 * row and raises the registry epoch.
 */
#include "storage/local_device.h"

#include <charconv>
#include <limits>

#include "core/base64.h"
#include "crypto/secret.h"
#include "crypto/signature.h"
#include "crypto/storage_crypto.h"
#include "storage/detail/query.h"
#include "storage/detail/store_time.h"

namespace halvo::storage {

core::Result<std::optional<LocalDevice>> get_local_device(Storage& storage) {
  return detail::query_optional_row(
      storage,
      "SELECT device_id, device_signing_public_key, device_peer_id, label FROM local_device "
      "WHERE id = 1",
      {}, [](const Statement& row) -> core::Result<LocalDevice> {
        LocalDevice device;
        HALVO_TRY_ASSIGN(device.device_id, row.column_text(0));
        HALVO_TRY_ASSIGN(device.device_signing_public_key, row.column_text(1));
        HALVO_TRY_ASSIGN(device.device_peer_id, row.column_optional_text(2));
        HALVO_TRY_ASSIGN(device.label, row.column_optional_text(3));
        return device;
      });
}

core::Result<std::int64_t> get_device_registry_epoch(Storage& storage) {
  HALVO_TRY_ASSIGN(const auto& value, storage.get_app_meta("device_registry_epoch"));
  if (!value) {
    return 0;
  }
  std::string_view text = *value;
  // from_chars accepts a minus but no plus, so one plus is removed by hand, and "+-7" is refused
  // before it could read as -7. Thus "+7" gives 7, while "12x", an empty text and a number too
  // large for 64 bits give 0.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) {
      return 0;
    }
  }
  std::int64_t epoch = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), epoch);
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return 0;
  }
  return epoch;
}

core::Result<LocalDevice> ensure_local_device(Storage& storage, core::ByteView storage_key) {
  HALVO_TRY_ASSIGN(auto existing, get_local_device(storage));
  if (existing) {
    LocalDevice device = std::move(*existing);
    if (!device.label) {
      HALVO_TRY(
          storage.execute("UPDATE local_device SET label = ?1 WHERE id = 1", {kLocalDeviceLabel}));
      device.label = std::string(kLocalDeviceLabel);
    }
    return device;
  }

  const auto pair = crypto::Ed25519KeyPair::generate();
  LocalDevice device;
  device.device_signing_public_key = core::base64_encode(pair.public_key());
  device.device_id = crypto::public_key_fingerprint(pair.public_key());
  device.label = std::string(kLocalDeviceLabel);
  std::string seed_text = core::base64_encode(pair.seed().view());
  // The result is held unexamined so that the plain seed text is wiped on failure as well as on
  // success.
  auto sealing = crypto::encrypt_field(storage_key, seed_text);
  crypto::secure_wipe(seed_text);  // before any return
  HALVO_TRY_ASSIGN(const auto sealed, std::move(sealing));
  // The row and the epoch are separate writes and no transaction is opened here, so only one held
  // by the caller makes them succeed or fail together.
  HALVO_TRY(
      storage.execute("INSERT INTO local_device (id, device_id, device_signing_public_key, "
                      "encrypted_device_private_key, device_peer_id, created_at, label) "
                      "VALUES (1, ?1, ?2, ?3, NULL, ?4, ?5)",
                      {device.device_id, device.device_signing_public_key, sealed,
                       detail::now_text(), kLocalDeviceLabel}));
  HALVO_TRY_ASSIGN(auto epoch, get_device_registry_epoch(storage));
  // Stays at the maximum, since signed overflow is undefined: 5 becomes 6, the largest value
  // remains itself.
  const std::int64_t next = epoch < std::numeric_limits<std::int64_t>::max() ? epoch + 1 : epoch;
  HALVO_TRY(storage.set_app_meta("device_registry_epoch", std::to_string(next)));
  return device;
}

}  // namespace halvo::storage
