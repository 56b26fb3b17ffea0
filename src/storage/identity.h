// The profile identity: creation, unlock with the master password, renaming and re-keying.
//
// The storage key is never stored: it is derived (Argon2id) from the master password and the
// salt in `kdf_salt`, and its only proof is that the stored ciphertexts open under it. Every
// operation here is blocking (one or more key derivations): run it on the blocking pool.
// Passwords are taken as views and never copied or logged; keys live in SecretBytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "crypto/secret.h"
#include "crypto/signature.h"
#include "storage/db.h"

namespace halvo::storage {

// What an unlocked profile holds in memory; owns its copies, wiped when dropped.
struct UnlockedSession {
  std::string display_name;
  std::string public_id;   // the same 32-character text as the fingerprint
  std::string public_key;  // base64 of the Ed25519 public key
  std::string fingerprint;
  crypto::Ed25519KeyPair signing_key;
  crypto::SecretBytes storage_key;  // 32 bytes

  [[nodiscard]] UnlockedSession clone() const {
    return {display_name, public_id,           public_key,
            fingerprint,  signing_key.clone(), storage_key.clone()};
  }
};

struct IdentityRow {
  std::string display_name_encrypted;
  std::string public_id;
  std::string public_key;
  std::string encrypted_private_key;
  std::string fingerprint;
};

// Whether an identity row exists.
[[nodiscard]] core::Result<bool> count_identities(Storage& storage);
// The first identity row; a missing row is the no-rows error.
[[nodiscard]] core::Result<IdentityRow> read_identity_row(Storage& storage);
// The public key of the identity, none when there is none.
[[nodiscard]] core::Result<std::optional<std::string>> identity_public_key(Storage& storage);
// The installation id, created once per database.
[[nodiscard]] core::Result<std::string> ensure_installation_id(Storage& storage);

// Creates the identity and everything a profile needs to be unlocked (salt, display-name hint,
// duress filler, installation id, local device) in one transaction: a failure leaves no
// half-created profile. ProfileAlreadyInitialized when an identity exists.
[[nodiscard]] core::Result<UnlockedSession> create_identity(Storage& storage,
                                                            std::string_view display_name,
                                                            std::string_view master_password);

// ProfileNotInitialized without an identity; WrongPassword (or DuressPasswordTriggered for the
// duress password) when the password does not open the identity, including a missing or
// malformed salt; database errors as they are.
[[nodiscard]] core::Result<UnlockedSession> unlock_profile_storage(
    Storage& storage, std::string_view master_password);

// Trims the name (empty: InvalidProfileExtensions), stores it encrypted and as the hint.
[[nodiscard]] core::Result<std::string> rename_identity(Storage& storage,
                                                        core::ByteView storage_key,
                                                        std::string_view display_name);

// Changes the master password: every encrypted column is re-sealed under the new key and the
// salt replaced in one transaction; on failure the old password still works. WeakPassword for
// an empty new password, DuressPasswordMatchesMaster when it is the duress password.
[[nodiscard]] core::Result<UnlockedSession> rekey_profile_storage(Storage& storage,
                                                                  std::string_view old_password,
                                                                  std::string_view new_password);

// Re-seals every value encrypted under the storage key, column by column, on the caller's
// connection (run it inside the caller's transaction). The first failure stops the pass.
[[nodiscard]] core::Result<void> reencrypt_profile_columns(Storage& storage, core::ByteView old_key,
                                                           core::ByteView new_key);

// After an import from a linked device: a fresh salt and key for the same password, the
// re-encryption and the removal of the marker in one transaction.
[[nodiscard]] core::Result<UnlockedSession> finish_link_import_salt_rotation(
    Storage& storage, std::string_view master_password, const UnlockedSession& session);

}  // namespace halvo::storage
