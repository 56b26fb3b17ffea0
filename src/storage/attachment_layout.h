// Where attachment files live under a profile folder, and the only relative paths the database
// may name for them.
//
//   attachments/<id>/blob.enc             the complete attachment (an encrypted blob)
//   attachments/<id>/chunks/<n>.chunk     one received chunk, n in decimal without leading zeros
//   attachments/<id>/poster.enc           the poster image of a video, beside the blob
//
// An id has 1 to 64 characters, each an ASCII letter, digit, "-" or "_". Stored paths always use
// "/". A stored path is turned into a file path only when it matches the grammar (see
// is_attachment_rel_path), so a row can never make the program read or delete a file outside the
// profile's "attachments" folder. Functions here touch the disk only where they say so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace halvo::storage {

inline constexpr std::string_view kAttachmentsFolder = "attachments";
inline constexpr std::string_view kAttachmentBlobName = "blob.enc";
inline constexpr std::string_view kAttachmentPosterName = "poster.enc";
inline constexpr std::size_t kAttachmentIdMaxLength = 64;

[[nodiscard]] bool is_valid_attachment_id(std::string_view id) noexcept;

// "attachments/<id>/blob.enc" and "attachments/<id>/chunks/<index>.chunk".
[[nodiscard]] std::string attachment_blob_rel_path(std::string_view attachment_id);
[[nodiscard]] std::string attachment_chunk_rel_path(std::string_view attachment_id,
                                                    std::int64_t chunk_index);

// Whether a stored path is "attachments/<id>/<name>" or "attachments/<id>/<folder>/<name>" with
// a valid id and every further component non-empty, not "." or "..", and made of ASCII letters,
// digits, ".", "-" and "_" only (no separator of another kind, nothing absolute).
[[nodiscard]] bool is_attachment_rel_path(std::string_view rel_path) noexcept;

// The base folder joined with the relative path ("/" is this system's separator already).
[[nodiscard]] std::filesystem::path normalize_path_separators(const std::filesystem::path& base,
                                                              std::string_view rel_path);

// Creates (with parents) and returns profile/attachments/<id>. MessageDeliveryFailed for an
// invalid id (nothing created); Internal with the system's text when creation fails.
[[nodiscard]] core::Result<std::filesystem::path> ensure_attachment_dir(
    const std::filesystem::path& profile_dir, std::string_view attachment_id);

// The "poster.enc" beside the stored file; none when the stored path is not in the grammar.
// Does not touch the disk.
[[nodiscard]] std::optional<std::filesystem::path> resolve_attachment_file(
    const std::filesystem::path& profile_dir, std::string_view rel_path);

// Deletes each stored path that is in the grammar (others are skipped) and then its folder and
// that folder's parent when they are empty, never climbing above profile/attachments/<id>.
// Every failure is ignored.
void remove_attachment_files(const std::filesystem::path& profile_dir,
                             std::span<const std::string> rel_paths) noexcept;

}  // namespace halvo::storage
