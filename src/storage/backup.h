// Encrypted backups of a profile: export (collect the tables, seal them with a key derived from
// the backup password, pack, write), inspection of a backup's clear header, and import (restore:
// this device becomes the backed-up profile with its node identity; link: this device takes the
// data but keeps its own node identity and installation, and rotates its storage salt later).
//
// An import never loses the profile it replaces: everything about the backup is read, decrypted
// and checked before anything changes; then a consistent copy of the database (SQLite's backup
// API, so pages still in the write-ahead log are included) and of the node identity file is
// kept beside them; the tables are replaced in one transaction; the new node identity file is
// staged before the transaction and moved into place after it, and when that move fails the
// database is put back from the copy. The copies stay in the folder ("halvo.sqlite3.safety-T",
// "libp2p_identity.key.safety-T", T in Unix seconds), readable by the owner only.
//
// Export writes the archive to a fresh owner-only file beside the target and renames it over the
// target when complete, so a failed export never leaves a partial file nor spoils an older one.
//
// Blocking: run on the blocking pool with a connection of the caller's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "records/backup_format.h"
#include "storage/backup_archive.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::int64_t kBackupFormatVersionNumber = 2;
// Backups of schema versions 7 up to the program's own are imported. The program stamps its own
// schema version into what it exports, so its own backups always import.
inline constexpr std::int64_t kMinBackupSchemaVersion = 7;
inline constexpr std::string_view kBackupKdf = "argon2id";
inline constexpr std::size_t kBackupWriteBlockBytes = 4 * 1024 * 1024;  // "write" grain

// What the export writes into the header besides the fixed texts.
struct BackupOwner {
  std::string public_id;
  std::string display_name;
};

struct SealedBackup {
  std::string salt;        // base64
  std::string nonce;       // base64
  std::string ciphertext;  // base64
};

// A fresh salt and nonce; the derived key is wiped after use.
[[nodiscard]] core::Result<SealedBackup> encrypt_with_backup_password(std::string_view password,
                                                                      core::ByteView plaintext);
// Every failure (bad base64, a salt or nonce of the wrong size, a wrong password, a damaged
// ciphertext) is WrongBackupPassword.
[[nodiscard]] core::Result<core::Bytes> decrypt_with_backup_password(std::string_view password,
                                                                     std::string_view salt,
                                                                     std::string_view nonce,
                                                                     std::string_view ciphertext);

// The archive bytes of a backup of the open profile. Kinds: "full", "identity_contacts",
// "identity"; another kind is BackupIntegrityFailed (after "collect" was reported). Stages
// reported: "collect", "encrypt", "pack".
[[nodiscard]] core::Result<core::Bytes> collect_backup_payload(
    Storage& storage, const std::filesystem::path& profile_dir, std::string_view backup_password,
    const BackupOwner& owner, std::string_view backup_kind, const BackupProgress& progress);

// Builds the archive and writes it to `target` (see above), reporting "write" (0, then after
// every 4 MiB block) and "done". A target that is a folder is BackupPathMustBeFile before
// anything else; missing parent folders are created.
[[nodiscard]] core::Result<void> export_backup_file(
    Storage& storage, const std::filesystem::path& profile_dir, const std::filesystem::path& target,
    std::string_view backup_password, const BackupOwner& owner, std::string_view backup_kind,
    const BackupProgress& progress);

// The clear header of backup bytes; nothing is decrypted. BackupIntegrityFailed for anything
// that is not a readable backup.
[[nodiscard]] core::Result<records::BackupMetadata> read_backup_file(core::ByteView bytes);
// The same for a file: a file over 256 MiB is BackupIntegrityFailed before it is read; file
// errors are Internal with the system's text.
[[nodiscard]] core::Result<records::BackupMetadata> inspect_backup(
    const std::filesystem::path& path);

// The whole bytes of a backup file (at most 256 MiB; a folder is BackupPathMustBeFile).
[[nodiscard]] core::Result<core::Bytes> read_backup_file_bytes(const std::filesystem::path& path);

// Copies the database (consistent, through the open connection) and the node identity file
// aside; a missing file is skipped. Returns the database copy's path (empty when none).
[[nodiscard]] core::Result<std::filesystem::path> make_restore_safety_copies(
    Storage& storage, const std::filesystem::path& profile_dir);

// Replaces the open profile's data with the backup. Refusals before anything changes:
// BackupIntegrityFailed (no confirmation, unreadable file or payload), IncompatibleBackupVersion
// (format outside 1-2, schema outside 7 to the current one, or a key derivation this program
// does not make), InvalidCryptoSuite, WrongBackupPassword. Later failures are Internal and leave
// the previous data in place.
[[nodiscard]] core::Result<void> replace_profile_data(Storage& storage,
                                                      const std::filesystem::path& profile_dir,
                                                      core::ByteView backup_bytes,
                                                      std::string_view backup_password,
                                                      bool confirm_overwrite, bool link_mode);

// Finishes an import that was cut off (the process killed) after its transaction committed but
// before the imported node key was moved into place: the staged key whose digest the imported
// data names is installed; a staged key of an import that never committed is removed. Run at
// the first open of a profile folder in a process, before anything reads the node key.
[[nodiscard]] core::Result<void> finish_interrupted_backup_import(
    Storage& storage, const std::filesystem::path& profile_dir);

// Reads the file and calls replace_profile_data.
[[nodiscard]] core::Result<void> import_backup_file(Storage& storage,
                                                    const std::filesystem::path& profile_dir,
                                                    const std::filesystem::path& path,
                                                    std::string_view backup_password,
                                                    bool confirm_overwrite, bool link_mode);

}  // namespace halvo::storage
