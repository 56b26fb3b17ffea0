// The container of a backup file: a zip archive with the one member "backup.json", or the bare
// JSON text. Reading is bounded before anything is allocated from what the file claims: the file
// size, the member count, the member's name, type and declared size, and the bytes actually
// unpacked. No name read from an archive is ever used as a path.
//
// The member is nearly all base64 of a sealed payload, which Deflate cannot squeeze below about
// three quarters of its length; only the small clear header compresses well. So a real member
// unpacks to less than twice the size of the file that holds it, and one that claims or
// unpacks to more than backup_json_bound of that size is a decompression bomb, refused before
// its bytes are held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"

namespace halvo::storage {

inline constexpr std::uint64_t kMaxBackupFileBytes = 268'435'456;      // 256 MiB, equal accepted
inline constexpr std::uint64_t kMaxBackupJsonBytes = 1'073'741'824;    // 1 GiB unpacked
inline constexpr std::size_t kBackupPackBlockBytes = 8 * 1024 * 1024;  // "pack" grain
inline constexpr std::string_view kBackupMemberName = "backup.json";
// Room for the header and for documents that compress better than sealed data does.
inline constexpr std::uint64_t kBackupJsonSlackBytes = 16 * 1024 * 1024;

// The most a backup file of `file_bytes` may unpack to: twice its size plus the slack, never
// more than kMaxBackupJsonBytes.
[[nodiscard]] std::uint64_t backup_json_bound(std::uint64_t file_bytes) noexcept;

// Called with a stage name, the bytes done and the bytes in total.
using BackupProgress =
    std::function<void(std::string_view stage, std::uint64_t done, std::uint64_t total)>;

// The JSON text of a backup file's bytes. Bytes that do not start with the zip local-file
// signature are the text itself. An archive must hold exactly one member, a regular file named
// "backup.json", stored or deflated, whose declared and unpacked size are at most
// backup_json_bound of the archive's size. Every refusal is BackupIntegrityFailed.
[[nodiscard]] core::Result<std::string> read_backup_json(core::ByteView bytes);

// A zip archive holding `json` as "backup.json" (Deflate level 6, Unix mode 0644, the zip
// format's default date). Reports "pack" before the first block and after every block of at
// most 8 MiB. Archive-writer failures are Internal with its text.
[[nodiscard]] core::Result<core::Bytes> zip_backup_json(std::string_view json,
                                                        const BackupProgress& progress);

}  // namespace halvo::storage
