// Attachment content on disk: the encrypted blob files under the profile folder, the manifest of
// an outbound attachment, whole reads (current and legacy formats) and video posters.
//
//   attachments/<transfer id>/blob.enc            the whole content, an encrypted blob
//   attachments/<transfer id>/chunks/<n>.chunk    one received chunk (attachment_chunks.h)
//   attachments/<transfer id>/poster.enc          a video's poster, beside the blob
//
// Stored relative paths are trusted only when they match that grammar (attachment_file_path):
// a database row or a caller can never make these functions read, write or delete a file
// outside the profile's "attachments" folder. Every file is replaced through a uniquely named
// temporary file that is flushed to disk and renamed over the target, so a crash leaves either
// the old or the new file, never a torn one.
//
// Blocking work (files, cryptography): run on the blocking pool. Errors: MessageNotFound for a
// missing or unavailable attachment; MessageDecryptionFailed and MessageEncryptionFailed from
// the blob and field formats; MessageDeliveryFailed for a transfer id that is not a safe folder
// name; Internal with the system's or SQLite's text for every other failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_error.h"
#include "core/bytes.h"
#include "records/message_body.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::size_t kAttachmentReadPiece = 262144;
inline constexpr std::string_view kPartialSuffix = ".partial";

// 1 to 64 bytes, each an ASCII letter, digit, "-" or "_".
[[nodiscard]] bool is_safe_storage_id(std::string_view id) noexcept;

// The file a stored relative path names when the path is in the attachment layout's grammar
// (is_attachment_rel_path, storage/attachment_layout.h); none otherwise. No disk access.
[[nodiscard]] std::optional<std::filesystem::path> attachment_file_path(
    const std::filesystem::path& profile_dir, std::string_view rel_path);

// Replaces `target` with `bytes` through a unique temporary file in the same folder, flushed to
// disk before the rename; the folder is flushed afterwards. The temporary file is removed on
// failure.
[[nodiscard]] core::Result<void> replace_file_durably(const std::filesystem::path& target,
                                                      core::ByteView bytes);
// The same without flushing to disk: readers see the old or the new file, never a torn one, but
// a crash may lose the new file (for data that the peer sends again, such as received chunks).
[[nodiscard]] core::Result<void> replace_file_atomically(const std::filesystem::path& target,
                                                         core::ByteView bytes);
// A unique temporary name beside `target` ("<name>.<16 hex>.partial").
[[nodiscard]] std::filesystem::path unique_partial_path(const std::filesystem::path& target);
// fsync of a written file, then of its folder.
[[nodiscard]] core::Result<void> sync_file_and_dir(const std::filesystem::path& file);

// Where the content of a new outbound attachment comes from.
struct AttachmentBytes {
  core::ByteView plaintext;  // kept alive by the caller for the call
};
struct AttachmentPlainFile {
  std::filesystem::path path;
};
struct AttachmentStoredBlob {
  std::string rel_path;  // an existing blob under the profile folder (a forwarded attachment)
};
using AttachmentSource = std::variant<AttachmentBytes, AttachmentPlainFile, AttachmentStoredBlob>;

struct AttachmentContent {
  core::Bytes content;
  std::string mime_type;
  std::string file_name;  // decrypted, not sanitised
};

// Writes the encrypted content of a new outbound attachment to attachments/<tid>/blob.enc and
// returns that relative path. A plaintext file is streamed in 262144-byte pieces; a stored blob
// is copied as encrypted bytes. Nothing partial is left behind on failure.
[[nodiscard]] core::Result<std::string> write_outbound_attachment_blob(
    const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view transfer_id, const AttachmentSource& source);

// The manifest of content about to be sent: a new transfer id, SHA-256 and size of the content
// (a file is read in 262144-byte pieces), media kind from the MIME type, chunk count at least 1.
// chunk_size must be at least 1.
[[nodiscard]] core::Result<records::AttachmentManifestWire> attachment_manifest_from_file(
    std::string_view file_name, std::string_view mime_type, const std::filesystem::path& path,
    std::string_view file_key_b64, std::int64_t chunk_size);
[[nodiscard]] core::Result<records::AttachmentManifestWire> attachment_manifest_from_bytes(
    std::string_view file_name, std::string_view mime_type, core::ByteView plaintext,
    std::string_view file_key_b64, std::int64_t chunk_size);

// "image", "video", "audio" or "file" from a MIME type (trimmed, ASCII lower-cased).
[[nodiscard]] std::string_view attachment_media_kind(std::string_view mime_type) noexcept;

// Whether the file starts with "HMA2" and version 2 (the current blob format).
[[nodiscard]] bool is_current_blob_file(const std::filesystem::path& path);

// The whole decrypted content of a stored content file. A legacy file (the field parts form as
// text) is rewritten in the current format after a successful read; a failed rewrite is ignored.
[[nodiscard]] core::Result<core::Bytes> read_attachment_plaintext(
    const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view rel_path);

// The whole content of an 'available' attachment with its MIME type and decrypted file name;
// MessageNotFound when it is not available, has no stored path or a path outside the grammar.
// (Its stored path alone: available_attachment_path in storage/attachments.h.)
[[nodiscard]] core::Result<AttachmentContent> available_attachment_file(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view attachment_id);

// "poster.enc" in the folder of the stored file; none when the path is not in the grammar.
[[nodiscard]] std::optional<std::filesystem::path> attachment_poster_path(
    const std::filesystem::path& profile_dir, std::string_view rel_path);
[[nodiscard]] core::Result<void> store_attachment_poster(Storage& storage,
                                                         const std::filesystem::path& profile_dir,
                                                         core::ByteView storage_key,
                                                         std::string_view attachment_id,
                                                         core::ByteView poster_image);

}  // namespace halvo::storage
