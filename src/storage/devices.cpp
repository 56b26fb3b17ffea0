/*
 * Maintains the known devices of each account and answers which of them are active. The upsert is
 * the central write: it clears rows that conflict over a peer id, stores the descriptor if it is
 * not older, records the sighting and then trims the account's list. The readers below it select
 * by the status that this write sets or preserves. Loading the local device's signing key stands
 * apart and touches only the local_device row.
 */
#include "storage/devices.h"

#include "core/uuid.h"
#include "crypto/device.h"
#include "storage/detail/query.h"

namespace halvo::storage {

// None means that there is no local device row or that it holds no sealed key. A sealed key that
// cannot be opened with storage_key is returned as an error, so callers can tell the two cases
// apart.
core::Result<std::optional<crypto::Ed25519KeyPair>> load_device_signing_key(
    Storage& storage, core::ByteView storage_key) {
  HALVO_TRY_ASSIGN(
      auto sealed,
      detail::query_first_text(
          storage, "SELECT encrypted_device_private_key FROM local_device WHERE id = 1", {}));
  if (!sealed) {
    return std::optional<crypto::Ed25519KeyPair>();
  }
  HALVO_TRY_ASSIGN(auto pair, crypto::open_sealed_signing_key(storage_key, *sealed));
  return std::optional<crypto::Ed25519KeyPair>(std::move(pair));
}

core::Result<std::vector<AccountDevice>> list_account_devices(Storage& storage,
                                                              std::string_view account_id) {
  // The most recently seen device comes first, and ties go to the one first seen later. The
  // decoder reads by position, so its indexes must follow the SELECT list when a column is added
  // or moved.
  return detail::query_rows(
      storage,
      "SELECT device_id, device_peer_id, status, first_seen_at, last_seen_at, label, app_version "
      "FROM account_devices WHERE account_id = ?1 ORDER BY last_seen_at DESC, first_seen_at DESC",
      {account_id}, [](const Statement& s) -> core::Result<AccountDevice> {
        HALVO_TRY_ASSIGN(auto device_id, s.column_text(0));
        HALVO_TRY_ASSIGN(auto peer, s.column_text(1));
        HALVO_TRY_ASSIGN(auto status, s.column_text(2));
        HALVO_TRY_ASSIGN(auto first, s.column_text(3));
        HALVO_TRY_ASSIGN(auto last, s.column_text(4));
        HALVO_TRY_ASSIGN(auto label, s.column_optional_text(5));
        HALVO_TRY_ASSIGN(auto app_version, s.column_optional_text(6));
        return AccountDevice{std::move(device_id),  std::move(peer), std::move(status),
                             std::move(first),      std::move(last), std::move(label),
                             std::move(app_version)};
      });
}

core::Result<void> upsert_account_device(Storage& storage,
                                         const records::DeviceDescriptor& descriptor,
                                         std::string_view seen_at) {
  const auto& d = descriptor;
  // A peer id belongs to one device of an account: a new device key behind it replaces the row.
  HALVO_TRY_ASSIGN(auto stale, storage.execute("DELETE FROM account_devices WHERE account_id = ?1 "
                                               "AND device_peer_id = ?2 AND device_id <> ?3",
                                               {d.account_id, d.device_peer_id, d.device_id}));
  (void)stale;
  // The WHERE of the conflict branch keeps an older descriptor from overwriting a newer one. With
  // epoch 5 stored, an incoming 4 changes nothing, 6 replaces the fields even if it expires
  // sooner, and another 5 does so only if its expiry is not earlier. The row's id, label, status
  // and first_seen_at are not in the SET list and survive; the new UUID is used only for a new
  // row. A descriptor without app_version keeps the stored version.
  HALVO_TRY_ASSIGN(
      auto upserted,
      storage.execute(
          "INSERT INTO account_devices (id, account_id, device_id, device_signing_public_key, "
          "device_peer_id, descriptor_version, descriptor_expires_at, registry_epoch, status, "
          "first_seen_at, last_seen_at, last_route_hint, app_version) VALUES (?1, ?2, ?3, ?4, ?5, "
          "?6, ?7, ?8, 'active', ?9, ?9, NULL, ?10) ON CONFLICT (account_id, device_id) DO "
          "UPDATE SET device_signing_public_key = excluded.device_signing_public_key, "
          "device_peer_id = excluded.device_peer_id, descriptor_version = "
          "excluded.descriptor_version, descriptor_expires_at = excluded.descriptor_expires_at, "
          "registry_epoch = excluded.registry_epoch, app_version = "
          "COALESCE(excluded.app_version, account_devices.app_version) WHERE "
          "excluded.registry_epoch > account_devices.registry_epoch OR (excluded.registry_epoch "
          "= account_devices.registry_epoch AND excluded.descriptor_expires_at >= "
          "account_devices.descriptor_expires_at)",
          {core::new_uuid_v4(), d.account_id, d.device_id, d.device_signing_public_key,
           d.device_peer_id, d.version, d.expires_at, d.registry_epoch, seen_at, d.app_version}));
  (void)upserted;
  // This is separate from the upsert because a device counts as seen even when its descriptor was
  // too old to be stored. The statuses disabled_local and revoked_known stay, so hearing from such
  // a device does not make it active again; any other status becomes active.
  // inbound_device_record_current lists the same statuses and must change together with this CASE.
  HALVO_TRY_ASSIGN(
      auto sighted,
      storage.execute("UPDATE account_devices SET last_seen_at = ?3, status = CASE WHEN "
                      "status IN ('disabled_local', 'revoked_known') THEN status ELSE "
                      "'active' END WHERE account_id = ?1 AND device_id = ?2",
                      {d.account_id, d.device_id, seen_at}));
  (void)sighted;
  // Trimming follows the sighting so that this device is ranked by its new last_seen_at; done
  // earlier, it could be dropped on the strength of its old one. The newest
  // kAccountDeviceRetention rows of the account stay, ranked by stamps alone and in the same order
  // as list_account_devices. Other accounts are not touched.
  HALVO_TRY_ASSIGN(
      auto trimmed,
      storage.execute("DELETE FROM account_devices WHERE account_id = ?1 AND id NOT IN (SELECT id "
                      "FROM account_devices WHERE account_id = ?1 ORDER BY last_seen_at DESC, "
                      "first_seen_at DESC LIMIT ?2)",
                      {d.account_id, kAccountDeviceRetention}));
  (void)trimmed;
  return {};
}

// The account is part of the test: a peer id that is active under another account does not count
// here.
core::Result<bool> is_active_account_device(Storage& storage, std::string_view account_id,
                                            std::string_view device_peer_id) {
  return detail::query_has_row(storage,
                               "SELECT 1 FROM account_devices WHERE account_id = ?1 AND "
                               "device_peer_id = ?2 AND status = 'active' LIMIT 1",
                               {account_id, device_peer_id});
}

core::Result<bool> account_has_active_device(Storage& storage, std::string_view account_id) {
  return detail::query_has_row(
      storage, "SELECT 1 FROM account_devices WHERE account_id = ?1 AND status = 'active' LIMIT 1",
      {account_id});
}

core::Result<std::vector<std::string>> active_account_device_peers(Storage& storage,
                                                                   std::string_view account_id) {
  // No order is requested, so callers should not read a preference into the position of a peer.
  return detail::query_rows(storage,
                            "SELECT device_peer_id FROM account_devices WHERE account_id = ?1 "
                            "AND status = 'active'",
                            {account_id}, detail::text_at_0);
}

// Reads the active devices of all accounts in one query, sparing a caller one query per account.
// An account without an active device has no entry at all, rather than an empty list.
core::Result<DevicePeersByAccount> active_device_peers_by_account(Storage& storage) {
  struct Row {
    std::string account_id;
    std::string peer_id;
  };
  // Ordered as the per-account read walks its index: by account, then by row.
  HALVO_TRY_ASSIGN(auto rows, detail::query_rows(storage,
                                                 "SELECT account_id, device_peer_id FROM "
                                                 "account_devices WHERE status = 'active' "
                                                 "ORDER BY account_id, rowid",
                                                 {}, [](const Statement& row) -> core::Result<Row> {
                                                   HALVO_TRY_ASSIGN(auto account,
                                                                    row.column_text(0));
                                                   HALVO_TRY_ASSIGN(auto peer, row.column_text(1));
                                                   return Row{std::move(account), std::move(peer)};
                                                 }));
  DevicePeersByAccount peers;
  for (Row& row : rows) {
    // The first row of an account creates its entry, and later ones append in query order. The
    // strings are moved out, which is fine because rows is not used again.
    peers[std::move(row.account_id)].push_back(std::move(row.peer_id));
  }
  return peers;
}

core::Result<void> set_account_device_label(Storage& storage, std::string_view account_id,
                                            std::string_view device_id, std::string_view label) {
  // The number of changed rows is dropped, so naming an unknown device succeeds without storing
  // anything. A label set here outlasts later upserts of the same device, but goes when its row is
  // deleted.
  HALVO_TRY_ASSIGN(auto changed, storage.execute("UPDATE account_devices SET label = ?3 WHERE "
                                                 "account_id = ?1 AND device_id = ?2",
                                                 {account_id, device_id, label}));
  (void)changed;
  return {};
}

}  // namespace halvo::storage
