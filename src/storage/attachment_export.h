// Reading an available attachment out without holding it whole: decrypted into a file piece by
// piece, or as one byte window for a media Range request; and the file-name sanitiser for names
// received from peers.
//
// Blocking work: run on the blocking pool. Errors: MessageNotFound when the attachment is not
// available or has no stored path (or one outside the layout); MessageDecryptionFailed from the
// blob formats; Internal with the system's or SQLite's text otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/app_error.h"
#include "core/bytes.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::uint64_t kPlaybackWindowMax = 1048576;
inline constexpr std::uint64_t kExportPieceSize = 1048576;

struct ByteRangeRequest {
  enum class Kind { Full, FromTo, From, Suffix, Invalid };
  Kind kind = Kind::Full;
  std::uint64_t start = 0;   // FromTo, From
  std::uint64_t end = 0;     // FromTo (inclusive)
  std::uint64_t length = 0;  // Suffix

  static ByteRangeRequest full() { return {}; }
  static ByteRangeRequest from_to(std::uint64_t s, std::uint64_t e) {
    return {Kind::FromTo, s, e, 0};
  }
  static ByteRangeRequest from(std::uint64_t s) { return {Kind::From, s, 0, 0}; }
  static ByteRangeRequest suffix(std::uint64_t n) { return {Kind::Suffix, 0, 0, n}; }
  static ByteRangeRequest invalid() { return {Kind::Invalid, 0, 0, 0}; }
};

struct PlaybackSlice {
  core::Bytes bytes;
  std::string mime_type;
  std::uint64_t total = 0;  // plaintext length
  std::uint64_t start = 0;  // offset of bytes[0]
};
struct NotSatisfiable {
  std::uint64_t total = 0;
};
using PlaybackAnswer = std::variant<PlaybackSlice, NotSatisfiable>;

struct ExportedAttachment {
  std::string mime_type;
  std::string file_name;  // decrypted, not sanitised
};

// The window [start, end) to serve; none when the request cannot be satisfied. Ranged requests
// are capped at 1 MiB; Full is the whole content.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> clamp_playback_range(
    std::uint64_t total, const ByteRangeRequest& request) noexcept;

// Writes the decrypted content into `destination` (created or truncated) in pieces of at most
// 1 MiB. A destination that fails midway is left as written so far.
[[nodiscard]] core::Result<ExportedAttachment> stream_attachment_to_file(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view attachment_id, const std::filesystem::path& destination);

// One window of the content; a legacy content file is read whole (and rewritten as a blob).
[[nodiscard]] core::Result<PlaybackAnswer> media_file_for_playback(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view attachment_id, const ByteRangeRequest& request);

// A peer's file name made safe to create locally: the last path component only, unsafe and
// control characters as "_", no surrounding white space or trailing dots and spaces, never
// empty, "." or ".." ("attachment" instead), Windows device names prefixed with "_", at most 120
// characters (keeping a short extension) and at most 255 bytes, cut on a UTF-8 boundary.
[[nodiscard]] std::string sanitize_attachment_file_name(std::string_view name);

}  // namespace halvo::storage
