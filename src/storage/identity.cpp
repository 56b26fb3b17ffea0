/*
 * Turns the master password and the stored salt into the storage key and manages the profile
 * sealed under it. Creation writes the identity, salt and companion records in one transaction;
 * unlocking derives the key again and accepts it only if both the display name and the signing
 * seed open. Changing the password and rotating the salt share one path: derive a new key, re-seal
 * each listed column row by row, and store the new salt in the same transaction. Ciphertexts and
 * salt must always change together, since either one alone would leave a profile that its password
 * cannot open.
 */
#include "storage/identity.h"

#include "core/base64.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "crypto/storage_crypto.h"
#include "storage/detail/query.h"
#include "storage/detail/store_time.h"
#include "storage/duress.h"
#include "storage/local_device.h"
#include "storage/text_bounds.h"

namespace halvo::storage {
namespace {

const core::Logger kLog{"halvo::storage::identity"};

// Separate from the duress record's salt, so replacing this one leaves the duress hash valid.
constexpr std::string_view kSaltKey = "kdf_salt";
constexpr std::string_view kRotationMarker = "link_import_pending_salt_rotation";

// Every column whose values are sealed under the storage key. Byte-string columns hold the
// joined form of bytes (no UTF-8 check on open).
struct SealedColumn {
  std::string_view table;
  std::string_view column;
  bool bytes;
};
// A new column sealed under the storage key must be added here; otherwise its values stay under
// the old key after a password change and can no longer be opened. The duress payload is absent
// because it is sealed under a key of the duress password.
constexpr SealedColumn kSealedColumns[] = {
    {"identities", "display_name_encrypted", false},
    {"identities", "encrypted_private_key", false},
    {"identities", "profile_extensions_encrypted", false},
    {"contacts", "display_name_encrypted", false},
    {"contacts", "peer_profile_extensions_encrypted", false},
    {"chats", "title_encrypted", false},
    {"chats", "encrypted_group_key", false},
    {"messages", "encrypted_body", false},
    {"messages", "quoted_excerpt_encrypted", false},
    {"message_attachments", "file_name_encrypted", false},
    {"message_attachments", "file_key_b64_encrypted", false},
    {"identities", "avatar_jpeg_encrypted", true},
    {"contacts", "peer_avatar_jpeg_encrypted", true},
    {"proxies", "label_encrypted", false},
    {"proxies", "host_encrypted", false},
    {"proxies", "username_encrypted", false},
    {"proxies", "password_encrypted", false},
    {"local_device", "encrypted_device_private_key", false},
    {"sync_journal", "payload_encrypted", false},
};

core::Result<std::string> reseal(std::string_view value, bool bytes, core::ByteView old_key,
                                 core::ByteView new_key) {
  if (!bytes) {
    // Bound in place (not moved out), so the wipe below reaches the only copy of the plaintext.
    HALVO_TRY_ASSIGN(auto&& plain, crypto::decrypt_field(old_key, value));
    // Kept as a Result instead of being unwrapped at once, so the plaintext is wiped even when
    // sealing fails.
    auto sealed = crypto::encrypt_field(new_key, plain);
    crypto::secure_wipe(plain);
    return sealed;
  }
  // Byte values are split at the first colon: "ab:cd" gives the parts "ab" and "cd". Without a
  // colon the value cannot be opened, and the error ends the whole pass.
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  HALVO_TRY_ASSIGN(auto&& plain, crypto::decrypt_field_parts(old_key, value.substr(0, colon),
                                                             value.substr(colon + 1)));
  auto sealed = crypto::encrypt_bytes_joined(new_key, plain);
  crypto::secure_wipe(plain);
  return sealed;
}

core::Result<void> reseal_column(Storage& storage, const SealedColumn& column,
                                 core::ByteView old_key, core::ByteView new_key) {
  struct Cell {
    std::int64_t rowid;
    std::string value;
  };
  // The names come from the table above, never from outside.
  HALVO_TRY_ASSIGN(auto select, storage.prepare("SELECT rowid, " + std::string(column.column) +
                                                " FROM " + std::string(column.table) + " WHERE " +
                                                std::string(column.column) + " IS NOT NULL"));
  // All cells are collected before the first UPDATE, so no row is rewritten while the SELECT still
  // walks the same table. The column's ciphertexts are therefore all in memory at once.
  HALVO_TRY_ASSIGN(auto cells,
                   detail::collect_rows(select, [](const Statement& row) -> core::Result<Cell> {
                     HALVO_TRY_ASSIGN(const auto rowid, row.column_int(0));
                     HALVO_TRY_ASSIGN(auto value, row.column_text(1));
                     return Cell{rowid, std::move(value)};
                   }));
  // Addressing rows by rowid lets one statement shape serve every listed table, whatever its own
  // key is.
  HALVO_TRY_ASSIGN(auto update,
                   storage.prepare("UPDATE " + std::string(column.table) + " SET " +
                                   std::string(column.column) + " = ?1 WHERE rowid = ?2"));
  for (const auto& cell : cells) {
    HALVO_TRY_ASSIGN(auto sealed, reseal(cell.value, column.bytes, old_key, new_key));
    HALVO_TRY(update.execute({sealed, cell.rowid}));
  }
  return {};
}

// Runs `body` in an immediate transaction: committed when it succeeds, rolled back otherwise.
template <class Body>
core::Result<void> in_write_transaction(Storage& storage, Body&& body) {
  // Immediate takes SQLite's write lock at the start, so no other connection can write between the
  // body's checks and its own writes.
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  HALVO_TRY(body());
  return tx.commit();
}

}  // namespace

core::Result<bool> count_identities(Storage& storage) {
  HALVO_TRY_ASSIGN(const auto count, detail::query_row(storage, "SELECT COUNT(*) FROM identities",
                                                       {}, detail::int_at_0));
  // Despite the name the result is a yes or no: 0 rows give false, 1 or more give true.
  return count > 0;
}

core::Result<IdentityRow> read_identity_row(Storage& storage) {
  return detail::query_row(
      storage,
      "SELECT display_name_encrypted, public_id, public_key, encrypted_private_key, fingerprint "
      "FROM identities LIMIT 1",
      {}, [](const Statement& row) -> core::Result<IdentityRow> {
        IdentityRow out;
        // Must stay in the order of the SELECT list: index 3, for instance, is
        // encrypted_private_key in both. All five are strings, so a swap would compile and go
        // unnoticed.
        std::string* targets[] = {&out.display_name_encrypted, &out.public_id, &out.public_key,
                                  &out.encrypted_private_key, &out.fingerprint};
        for (int i = 0; i < 5; ++i) {
          HALVO_TRY_ASSIGN(*targets[i], row.column_text(i));
        }
        return out;
      });
}

core::Result<std::optional<std::string>> identity_public_key(Storage& storage) {
  return detail::query_optional_row(storage, "SELECT public_key FROM identities LIMIT 1", {},
                                    detail::text_at_0);
}

core::Result<std::string> ensure_installation_id(Storage& storage) {
  HALVO_TRY_ASSIGN(auto stored, storage.get_app_meta("installation_id"));
  // An existing id is returned unchanged, so repeated unlocks keep the same one.
  if (stored) {
    return std::move(*stored);
  }
  std::string id = core::new_uuid_v4();
  HALVO_TRY(storage.set_app_meta("installation_id", id));
  return id;
}

core::Result<UnlockedSession> create_identity(Storage& storage, std::string_view display_name,
                                              std::string_view master_password) {
  HALVO_TRY(check_display_name_length("display name", display_name));
  // A cheap early answer that spares the key derivation; the binding check is the one under the
  // write lock.
  HALVO_TRY_ASSIGN(auto exists, count_identities(storage));
  if (exists) {
    return core::fail(core::AppErrorKind::ProfileAlreadyInitialized);
  }
  // The costly work happens before the write lock is taken.
  const auto salt = crypto::random_salt16();
  HALVO_TRY_ASSIGN(auto key, crypto::derive_storage_key(core::as_bytes(master_password), salt));
  HALVO_TRY_ASSIGN(auto identity, crypto::generate_identity_keys(key.view()));
  HALVO_TRY_ASSIGN(auto sealed_name, crypto::encrypt_field(key.view(), display_name));

  // Everything that makes the profile unlockable is written together or not at all.
  HALVO_TRY(in_write_transaction(storage, [&]() -> core::Result<void> {
    // Another connection may have created an identity while the key was being derived, so the
    // check is repeated now that no one else can write.
    HALVO_TRY_ASSIGN(auto again, count_identities(storage));
    if (again) {
      return core::fail(core::AppErrorKind::ProfileAlreadyInitialized);
    }
    // Seven columns take six values: ?3, the fingerprint, fills both public_id and fingerprint.
    HALVO_TRY(storage.execute(
        "INSERT INTO identities (id, display_name_encrypted, public_id, public_key, "
        "encrypted_private_key, fingerprint, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?3, ?6)",
        {core::new_uuid_v4(), sealed_name, identity.fingerprint, identity.public_key,
         identity.encrypted_private_key, detail::now_text()}));
    HALVO_TRY(storage.set_app_meta(kSaltKey, core::base64_encode(salt)));
    HALVO_TRY(storage.set_profile_display_name_hint(display_name));
    HALVO_TRY(write_random_duress_record(storage));
    HALVO_TRY(ensure_installation_id(storage));
    HALVO_TRY(ensure_local_device(storage, key.view()));
    return {};
  }));
  return UnlockedSession{std::string(display_name),
                         identity.fingerprint,
                         identity.public_key,
                         identity.fingerprint,
                         std::move(identity.signing_key),
                         std::move(key)};
}

core::Result<UnlockedSession> unlock_profile_storage(Storage& storage,
                                                     std::string_view master_password) {
  HALVO_TRY_ASSIGN(auto exists, count_identities(storage));
  if (!exists) {
    return core::fail(core::AppErrorKind::ProfileNotInitialized);
  }
  // Runs before the password is checked, so even a refused unlock can write a missing filler or
  // installation id.
  HALVO_TRY(ensure_duress_filler(storage));
  HALVO_TRY(ensure_installation_id(storage));
  HALVO_TRY_ASSIGN(auto salt_text, storage.get_app_meta(kSaltKey));
  HALVO_TRY_ASSIGN(auto row, read_identity_row(storage));

  // Every way the password can fail to open the identity gets the same answer.
  auto refused = [&] { return core::fail(duress_unlock_outcome(storage, master_password)); };
  if (!salt_text) {
    return refused();
  }
  const auto salt = core::base64_decode(*salt_text);
  if (!salt || salt->size() != crypto::kKdfSaltSize) {
    return refused();
  }
  auto key = crypto::derive_storage_key(core::as_bytes(master_password), *salt);
  if (!key) {
    return refused();
  }
  // The first proof of the key: no password check value is stored, so a wrong password shows up as
  // a field that does not open.
  auto name = crypto::decrypt_field(key->view(), row.display_name_encrypted);
  if (!name) {
    return refused();
  }
  auto seed_text = crypto::decrypt_field(key->view(), row.encrypted_private_key);
  if (!seed_text) {
    return refused();
  }
  auto seed = core::base64_decode(*seed_text);
  // Wiped before the decoding result is looked at, so the text is cleared on the refusal path too.
  crypto::secure_wipe(*seed_text);
  if (!seed || seed->size() != crypto::kEd25519SeedSize) {
    if (seed) {
      crypto::secure_wipe(*seed);
    }
    return refused();
  }
  auto signing_key =
      crypto::Ed25519KeyPair::from_seed(crypto::Ed25519SeedView(seed->data(), seed->size()));
  crypto::secure_wipe(*seed);

  // Needs the proven key, so it comes after both fields have opened. A failure here ends the
  // unlock, whereas a failed hint refresh below is only logged.
  HALVO_TRY(ensure_local_device(storage, key->view()));
  if (auto hint = storage.set_profile_display_name_hint(*name); !hint) {
    core::log_debug(kLog, "profile display-name hint refresh failed", {{"err", hint.error()}});
  }
  return UnlockedSession{std::move(*name),          std::move(row.public_id),
                         std::move(row.public_key), std::move(row.fingerprint),
                         std::move(signing_key),    std::move(*key)};
}

// The key must be the profile's current storage key; a name sealed under another would make the
// next unlock refuse the right password. An open session keeps its old display_name, so the caller
// has to take over the returned text, for example "Ana" for " Ana ".
core::Result<std::string> rename_identity(Storage& storage, core::ByteView storage_key,
                                          std::string_view display_name) {
  const std::string name(core::trim_unicode(display_name));
  if (name.empty()) {
    return core::fail(core::AppErrorKind::InvalidProfileExtensions);
  }
  HALVO_TRY(check_display_name_length("display name", display_name));
  HALVO_TRY_ASSIGN(auto sealed, crypto::encrypt_field(storage_key, name));
  HALVO_TRY(
      storage.execute("UPDATE identities SET display_name_encrypted = ?1 "
                      "WHERE id = (SELECT id FROM identities LIMIT 1)",
                      {sealed}));
  HALVO_TRY(storage.set_profile_display_name_hint(name));
  return name;
}

core::Result<void> reencrypt_profile_columns(Storage& storage, core::ByteView old_key,
                                             core::ByteView new_key) {
  // Every value must still be under old_key. A second pass with the same two keys fails at the
  // first stored value, because that one is already under new_key.
  for (const auto& column : kSealedColumns) {
    HALVO_TRY(reseal_column(storage, column, old_key, new_key));
  }
  return {};
}

core::Result<UnlockedSession> rekey_profile_storage(Storage& storage, std::string_view old_password,
                                                    std::string_view new_password) {
  HALVO_TRY_ASSIGN(auto exists, count_identities(storage));
  if (!exists) {
    return core::fail(core::AppErrorKind::ProfileNotInitialized);
  }
  if (new_password.empty()) {
    return core::fail(core::AppErrorKind::WeakPassword);
  }
  HALVO_TRY_ASSIGN(auto old_session, unlock_profile_storage(storage, old_password));
  HALVO_TRY(ensure_duress_filler(storage));
  // Unlocking tries a password as the master first and asks the duress check only on refusal, so a
  // duress password equal to the master would never be recognised.
  HALVO_TRY_ASSIGN(auto is_duress, duress_password_matches(storage, new_password));
  if (is_duress) {
    return core::fail(core::AppErrorKind::DuressPasswordMatchesMaster);
  }
  const auto salt = crypto::random_salt16();
  HALVO_TRY_ASSIGN(auto new_key, crypto::derive_storage_key(core::as_bytes(new_password), salt));
  // The new key is derived beforehand, which keeps Argon2id out of the transaction; the re-sealing
  // itself does run under the write lock.
  HALVO_TRY(in_write_transaction(storage, [&]() -> core::Result<void> {
    HALVO_TRY(reencrypt_profile_columns(storage, old_session.storage_key.view(), new_key.view()));
    return storage.set_app_meta(kSaltKey, core::base64_encode(salt));
  }));
  // Opens the profile from what was just committed, so the session reflects the stored state. A
  // successful change thus costs four derivations: old unlock, duress check, new key and this
  // unlock.
  return unlock_profile_storage(storage, new_password);
}

// The password is not compared with the session, so the caller must pass the one that opened it:
// whatever is given here becomes the password that unlocks the profile.
core::Result<UnlockedSession> finish_link_import_salt_rotation(Storage& storage,
                                                               std::string_view master_password,
                                                               const UnlockedSession& session) {
  const auto salt = crypto::random_salt16();
  HALVO_TRY_ASSIGN(auto new_key, crypto::derive_storage_key(core::as_bytes(master_password), salt));
  HALVO_TRY(in_write_transaction(storage, [&]() -> core::Result<void> {
    HALVO_TRY(reencrypt_profile_columns(storage, session.storage_key.view(), new_key.view()));
    HALVO_TRY(storage.set_app_meta(kSaltKey, core::base64_encode(salt)));
    // Removed in the same transaction as the salt change, so a failed rotation keeps its marker
    // together with the old salt and key.
    HALVO_TRY(storage.execute("DELETE FROM app_meta WHERE key = ?1", {kRotationMarker}));
    return {};
  }));
  // Only the storage key differs; the signing key is the same, merely sealed anew in the database.
  // The caller must switch to the returned session, since the key in the old one no longer opens
  // the stored columns.
  UnlockedSession rotated = session.clone();
  rotated.storage_key = std::move(new_key);
  return rotated;
}

}  // namespace halvo::storage
