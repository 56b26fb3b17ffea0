/*
 * Keeps a salt, a hash and a sealed payload in the settings and tests a password by running
 * Argon2id under the stored salt and comparing the result with the hash. Setting and removing a
 * duress password both fill in whatever is absent, unlock the profile with the master password,
 * and then replace hash and payload in one transaction while the salt stays. Profile unlocking
 * calls back into this code when a password is refused, to choose the error it reports.
 */
#include "storage/duress.h"

#include <algorithm>

#include "core/base64.h"
#include "crypto/random.h"
#include "crypto/secret.h"
#include "crypto/storage_crypto.h"
#include "storage/identity.h"

namespace halvo::storage {
namespace {

constexpr std::string_view kSaltKey = "relay_entropy_salt";
constexpr std::string_view kHashKey = "relay_entropy_hash";
constexpr std::string_view kPayloadKey = "relay_entropy_payload";

std::string random_base64(std::size_t size) {
  core::Bytes bytes = crypto::random_bytes(size);
  std::string text = core::base64_encode(bytes);
  crypto::secure_wipe(bytes);
  return text;
}

// The Argon2id output of a password under the record's salt.
core::Result<crypto::SecretBytes> duress_hash(std::string_view password,
                                              const DuressRecord& record) {
  return crypto::derive_storage_key(core::as_bytes(password), record.salt);
}

}  // namespace

core::Result<std::optional<DuressRecord>> read_duress_record(Storage& storage) {
  HALVO_TRY_ASSIGN(auto salt, storage.get_app_meta(kSaltKey));
  HALVO_TRY_ASSIGN(auto hash, storage.get_app_meta(kHashKey));
  if (!salt || !hash) {
    return std::nullopt;
  }
  const auto salt_bytes = core::base64_decode(*salt);
  const auto hash_bytes = core::base64_decode(*hash);
  DuressRecord record;
  // The exact sizes also guard the copies below: the targets are fixed arrays of 16 and 32 bytes,
  // so a 33-byte hash would run past the end.
  if (!salt_bytes || !hash_bytes || salt_bytes->size() != record.salt.size() ||
      hash_bytes->size() != record.hash.size()) {
    return std::nullopt;
  }
  std::copy(salt_bytes->begin(), salt_bytes->end(), record.salt.begin());
  std::copy(hash_bytes->begin(), hash_bytes->end(), record.hash.begin());
  return record;
}

std::string new_duress_payload() {
  return random_base64(16) + ":" + random_base64(12) + ":" + random_base64(32);
}

core::Result<void> write_random_duress_record(Storage& storage) {
  // The order lets ensure_duress_filler resume on an empty table: a stop after the salt still
  // reads as no record and is filled again in full, a stop after the hash lacks only the payload.
  HALVO_TRY(storage.set_app_meta(kSaltKey, random_base64(16)));
  HALVO_TRY(storage.set_app_meta(kHashKey, random_base64(32)));
  return storage.set_app_meta(kPayloadKey, new_duress_payload());
}

core::Result<void> ensure_duress_filler(Storage& storage) {
  HALVO_TRY_ASSIGN(auto record, read_duress_record(storage));
  // A readable record is never overwritten here, so a duress password already set survives the
  // call.
  if (!record) {
    return write_random_duress_record(storage);
  }
  HALVO_TRY_ASSIGN(auto payload, storage.get_app_meta(kPayloadKey));
  if (!payload) {
    return storage.set_app_meta(kPayloadKey, new_duress_payload());
  }
  return {};
}

core::Result<std::string> seal_duress_payload(std::string_view password, std::string_view text) {
  // The payload key needs its own salt: under the record's salt this derivation would yield
  // exactly the stored hash, and the key would lie in the database beside the payload.
  const auto salt = crypto::random_salt16();
  HALVO_TRY_ASSIGN(auto key, crypto::derive_storage_key(core::as_bytes(password), salt));
  HALVO_TRY_ASSIGN(auto sealed, crypto::encrypt_field(key.view(), text));
  return core::base64_encode(salt) + ":" + sealed;
}

core::Result<bool> duress_password_matches(Storage& storage, std::string_view password) {
  HALVO_TRY_ASSIGN(auto record, read_duress_record(storage));
  if (!record) {
    return false;
  }
  // Filler goes through the same derivation and comparison as a real hash.
  HALVO_TRY_ASSIGN(auto derived, duress_hash(password, *record));
  return derived.equals(record->hash);
}

core::AppError duress_unlock_outcome(Storage& storage, std::string_view password) {
  auto matches = duress_password_matches(storage, password);
  if (!matches) {
    return std::move(matches).error();
  }
  return *matches ? core::AppError(core::AppErrorKind::DuressPasswordTriggered)
                  : core::AppError(core::AppErrorKind::WrongPassword);
}

core::Result<void> store_duress_record(Storage& storage, std::string_view master_password,
                                       std::string_view duress_password) {
  HALVO_TRY_ASSIGN(auto initialised, count_identities(storage));
  if (!initialised) {
    return core::fail(core::AppErrorKind::ProfileNotInitialized);
  }
  if (duress_password.empty()) {
    return core::fail(core::AppErrorKind::WeakPassword);
  }
  // Compares only the two texts given; that the first really is the master password is settled by
  // the unlock below.
  if (duress_password == master_password) {
    return core::fail(core::AppErrorKind::DuressPasswordMatchesMaster);
  }
  // Guarantees a salt for the hash below.
  HALVO_TRY(ensure_duress_filler(storage));
  // Proves the master password and supplies the display name to seal. If the text given as master
  // is the current duress password, this returns DuressPasswordTriggered.
  HALVO_TRY_ASSIGN(auto session, unlock_profile_storage(storage, master_password));
  HALVO_TRY_ASSIGN(auto record, read_duress_record(storage));
  if (!record) {
    return core::fail(core::AppError::internal("missing duress entropy"));
  }
  // Both derivations run before the transaction, so the write lock is not held during Argon2id.
  HALVO_TRY_ASSIGN(auto hash, duress_hash(duress_password, *record));
  HALVO_TRY_ASSIGN(auto payload, seal_duress_payload(duress_password, session.display_name));
  // Hash and payload change together, so a failure never leaves a payload that belongs to
  // another password than the hash.
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  HALVO_TRY(storage.set_app_meta(kPayloadKey, payload));
  HALVO_TRY(storage.set_app_meta(kHashKey, core::base64_encode(hash.view())));
  return tx.commit();
}

core::Result<void> remove_duress_record(Storage& storage, std::string_view master_password) {
  HALVO_TRY_ASSIGN(auto initialised, count_identities(storage));
  if (!initialised) {
    return core::fail(core::AppErrorKind::ProfileNotInitialized);
  }
  HALVO_TRY(ensure_duress_filler(storage));
  // Only the proof of the master password matters here; the session is dropped.
  HALVO_TRY(unlock_profile_storage(storage, master_password));
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  // Overwritten, not deleted, because an absent key would show that something had been removed.
  HALVO_TRY(storage.set_app_meta(kHashKey, random_base64(32)));
  HALVO_TRY(storage.set_app_meta(kPayloadKey, new_duress_payload()));
  return tx.commit();
}

}  // namespace halvo::storage
