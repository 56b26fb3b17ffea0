// What the backup's three files share (backup_payload.cpp, backup_file.cpp, backup_restore.cpp):
// the names of the profile's files and of the staged-key marker, the error shapes, owner-only
// file writes, and the payload steps the export and the import call. Internal to the storage
// library.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/unique_fd.h"
#include "storage/backup.h"
#include "storage/db.h"

namespace halvo::storage::detail {

inline constexpr std::string_view kIdentityKeyFile = "libp2p_identity.key";
// Written in the import's transaction: the digest of the staged node key that belongs to the
// imported identity, so that a key still staged at the next open is known to be due.
inline constexpr std::string_view kStagedKeyMarker = "backup_import_staged_key_sha256";

inline core::AppError integrity() {
  return core::AppError(core::AppErrorKind::BackupIntegrityFailed);
}

inline core::AppError errno_error(const std::string& what) {
  return core::AppError::internal(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Writes `bytes` to a new owner-only file (refusing to reuse an existing name), flushed to disk;
// "write" is reported after every block when `progress` is given.
[[nodiscard]] core::Result<void> write_new_private_file(const std::filesystem::path& file,
                                                        core::ByteView bytes,
                                                        const BackupProgress* progress);

// At most one backup is read (inspected or imported) at a time in the process: each holds its
// file, the unpacked document and the decrypted payload, and several at once would add those
// up. A second reader waits until the first is done.
[[nodiscard]] std::unique_lock<std::mutex> hold_backup_reading();

// replace_profile_data with the reading already held by the caller.
[[nodiscard]] core::Result<void> replace_profile_data_held(Storage& storage,
                                                           const std::filesystem::path& profile_dir,
                                                           core::ByteView backup_bytes,
                                                           std::string_view backup_password,
                                                           bool confirm_overwrite, bool link_mode);

// Makes the folder entry of a rename durable.
void sync_folder(const std::filesystem::path& dir);

// The payload sections a backup kind ("full", "identity_contacts", "identity") fills, as a set
// of bits; 0 for any other kind.
[[nodiscard]] std::uint8_t payload_kind_bits(std::string_view backup_kind);

// The compact payload text of a backup of `kind` (bits of payload_kind_bits): its members in the
// payload's order, the sections the kind leaves out as empty arrays.
[[nodiscard]] core::Result<std::string> write_payload_text(Storage& storage,
                                                           const std::filesystem::path& profile_dir,
                                                           std::uint8_t kind);

// Everything between BEGIN and COMMIT of an import: the tables emptied, the payload's rows
// inserted in document order, then this installation's own settings.
[[nodiscard]] core::Result<void> replace_tables(
    Storage& storage, std::string_view payload_text, bool link_mode,
    const std::optional<std::string>& installation_id,
    const std::optional<std::string>& staged_key_digest);

}  // namespace halvo::storage::detail
