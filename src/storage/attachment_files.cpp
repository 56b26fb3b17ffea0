/*
 * Keeps the files behind attachments: resolves stored relative paths inside the profile, writes
 * and reads blobs, and builds the manifest that describes an attachment. A file is written in full
 * under a unique temporary name beside its target and then renamed, so a reader finds the old
 * content or the new, not a half-written one; the durable way also syncs the file before the
 * rename and the folder after it. Reading tells the current blob format by its magic and version,
 * and takes anything else as the older text form, which it tries to replace with a blob. Stored
 * relative paths pass attachment_file_path before a file is opened.
 */
#include "storage/attachment_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/base64.h"
#include "core/hex.h"
#include "core/text.h"
#include "core/uuid.h"
#include "crypto/blob_format.h"
#include "crypto/blob_io.h"
#include "crypto/encrypted_blob.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_layout.h"
#include "storage/attachments.h"
#include "storage/attachments_internal.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

// `err` comes in as a value, so nothing done while the message is built can change it as it could
// change errno.
core::AppError os_error(std::string_view what, const fs::path& path, int err) {
  return core::AppError::internal(
      fmt::format("{} {}: {}", what, path.string(), std::generic_category().message(err)));
}

// A read-only descriptor is enough for fsync, and a folder cannot be opened for writing. With
// O_DIRECTORY the open fails when the path is not a folder.
core::Result<void> fsync_path(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return core::fail(os_error("open", path, errno));
  }
  int rc = 0;
  // A signal can interrupt fsync before it is done; that is no failure of the disk, so the call is
  // repeated.
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved before close, which may set errno itself.
  const int err = errno;
  ::close(fd);
  if (rc != 0) {
    return core::fail(os_error("fsync", path, err));
  }
  return {};
}

// Reads until a read gives 0, so a short read is not taken for the end and the size need not be
// known. The whole file ends up in memory.
core::Result<core::Bytes> read_whole(const fs::path& path) {
  HALVO_TRY_ASSIGN(auto source, crypto::FileBlobSource::open(path));
  core::Bytes out;
  std::uint8_t buffer[65536];
  for (;;) {
    HALVO_TRY_ASSIGN(auto got, source->read(std::span<std::uint8_t>(buffer, sizeof buffer)));
    if (got == 0) {
      break;
    }
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

// Hashes and measures a plaintext file read in fixed pieces.
core::Result<std::pair<crypto::Sha256Digest, std::uint64_t>> hash_file(const fs::path& path) {
  HALVO_TRY_ASSIGN(auto source, crypto::FileBlobSource::open(path));
  crypto::Sha256 hasher;
  std::uint64_t size = 0;
  core::Bytes piece(kAttachmentReadPiece);
  for (;;) {
    HALVO_TRY_ASSIGN(auto got, source->read(std::span<std::uint8_t>(piece.data(), piece.size())));
    if (got == 0) {
      break;
    }
    // Only the first `got` bytes belong to this read; behind them the buffer still holds bytes of
    // the piece before.
    hasher.update(core::ByteView(piece.data(), got));
    size += got;
  }
  return std::pair{hasher.finish(), size};
}

// `digest` and `size` must come from the same plaintext, since the receiver checks the assembled
// content against both. Each call makes a new transfer id, so two manifests of one file are two
// transfers.
core::Result<records::AttachmentManifestWire> build_manifest(
    std::string_view file_name, std::string_view mime_type, const crypto::Sha256Digest& digest,
    std::uint64_t size, std::string_view file_key_b64, std::int64_t chunk_size) {
  // The chunk count below divides by this value, so 0 has to be refused first.
  if (chunk_size < 1) {
    return core::fail(core::AppError::internal("attachment chunk size must be at least 1"));
  }
  records::AttachmentManifestWire manifest;
  manifest.transfer_id = core::new_uuid_v4();
  manifest.file_name = std::string(file_name);
  manifest.mime_type = std::string(mime_type);
  manifest.media_kind = std::string(attachment_media_kind(mime_type));
  manifest.size_bytes = static_cast<std::int64_t>(size);
  manifest.sha256_b64 = core::base64_encode(core::ByteView(digest.data(), digest.size()));
  manifest.file_key_b64 = std::string(file_key_b64);
  manifest.chunk_size = chunk_size;
  const auto unit = static_cast<std::uint64_t>(chunk_size);
  // Rounds up: 600,000 bytes in chunks of 262,144 make 3, while 524,288 bytes make exactly 2. An
  // empty file would give 0 and is raised to 1, so that it still has a chunk to send.
  manifest.chunk_count =
      std::max<std::int64_t>(1, static_cast<std::int64_t>((size + unit - 1) / unit));
  return manifest;
}

// Streams a plaintext file into a new blob at `target` through a temporary file.
core::Result<void> encrypt_file_into(const fs::path& plain, core::ByteView key,
                                     const fs::path& target) {
  HALVO_TRY_ASSIGN(auto source, crypto::FileBlobSource::open(plain));
  const fs::path partial = unique_partial_path(target);
  // The steps run in a lambda so that every failure in them, also an early return from a macro,
  // passes the one place below that removes the temporary file.
  auto result = [&]() -> core::Result<void> {
    HALVO_TRY_ASSIGN(auto sink, crypto::FileBlobSink::create(partial));
    HALVO_TRY_ASSIGN(auto writer, crypto::blob_writer_new(key, std::move(sink)));
    core::Bytes piece(kAttachmentReadPiece);
    for (;;) {
      HALVO_TRY_ASSIGN(auto got, source->read(std::span<std::uint8_t>(piece.data(), piece.size())));
      if (got == 0) {
        break;
      }
      HALVO_TRY(crypto::blob_writer_write(writer, core::ByteView(piece.data(), got)));
    }
    // The blob has to be finished before the sync, which would otherwise miss its end, and synced
    // before the rename: after a power loss the final name could else stand for content that never
    // reached the disk.
    HALVO_TRY(crypto::blob_writer_finish(std::move(writer)));
    HALVO_TRY(fsync_path(partial, false));
    std::error_code ec;
    fs::rename(partial, target, ec);
    if (ec) {
      return core::fail(os_error("rename", partial, ec.value()));
    }
    // The rename is a change of the folder, so it is the folder's sync that makes the new name
    // last.
    return fsync_path(target.parent_path(), true);
  }();
  if (!result) {
    std::error_code ignored;
    // When only the folder's sync failed, the rename has already taken place: there is no
    // temporary file left to remove, and the new content stays at the target although an error is
    // returned.
    fs::remove(partial, ignored);
  }
  return result;
}

}  // namespace

bool is_safe_storage_id(std::string_view id) noexcept {
  return is_valid_attachment_id(id);
}

// The layout check comes before the text is joined to the profile folder, so a stored path of
// another shape yields no path at all. The readers here answer that with MessageNotFound.
std::optional<fs::path> attachment_file_path(const fs::path& profile_dir,
                                             std::string_view rel_path) {
  if (!is_attachment_rel_path(rel_path)) {
    return std::nullopt;
  }
  return normalize_path_separators(profile_dir, rel_path);
}

// The 8 random bytes become 16 hex digits between the target's name and the suffix, so two writers
// of one target do not share a temporary file. Staying in the target's folder keeps the rename
// within one file system, where it replaces the target in one step.
fs::path unique_partial_path(const fs::path& target) {
  const core::Bytes tag = crypto::random_bytes(8);
  fs::path partial = target;
  partial += fmt::format(".{}{}", core::hex_encode(tag), kPartialSuffix);
  return partial;
}

// For a file that already has its final name: the content first, then the folder entry that leads
// to it.
core::Result<void> sync_file_and_dir(const fs::path& file) {
  HALVO_TRY(fsync_path(file, false));
  return fsync_path(file.parent_path(), true);
}

namespace {
// Both ways replace the target in one step for anyone reading it. Without `durable` the two syncs
// are left out, which is quicker, but after a power loss the new file may be missing or
// incomplete.
core::Result<void> replace_file(const fs::path& target, core::ByteView bytes, bool durable) {
  const fs::path partial = unique_partial_path(target);
  auto result = [&]() -> core::Result<void> {
    HALVO_TRY_ASSIGN(auto sink, crypto::FileBlobSink::create(partial));
    HALVO_TRY(sink->write(bytes));
    HALVO_TRY(sink->flush());
    // Lets go of the sink before the sync and the rename, so nothing more is written through it
    // afterwards.
    sink.reset();
    if (durable) {
      HALVO_TRY(fsync_path(partial, false));
    }
    std::error_code ec;
    fs::rename(partial, target, ec);
    if (ec) {
      return core::fail(os_error("rename", partial, ec.value()));
    }
    return durable ? fsync_path(target.parent_path(), true) : core::Result<void>{};
  }();
  if (!result) {
    std::error_code ignored;
    fs::remove(partial, ignored);
  }
  return result;
}
}  // namespace

core::Result<void> replace_file_durably(const fs::path& target, core::ByteView bytes) {
  return replace_file(target, bytes, true);
}

core::Result<void> replace_file_atomically(const fs::path& target, core::ByteView bytes) {
  return replace_file(target, bytes, false);
}

// Surrounding white space and ASCII case do not matter: " Image/PNG" is an image. The slash is
// part of the prefix, so "imagery/x" is a plain file. Only the input is lowered, so a new prefix
// has to be written in lower case.
std::string_view attachment_media_kind(std::string_view mime_type) noexcept {
  const std::string_view trimmed = core::trim_unicode(mime_type);
  auto starts_with_ci = [&](std::string_view prefix) {
    if (trimmed.size() < prefix.size()) {
      return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = trimmed[i];
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
      if (c != prefix[i]) {
        return false;
      }
    }
    return true;
  };
  if (starts_with_ci("image/")) {
    return "image";
  }
  if (starts_with_ci("video/")) {
    return "video";
  }
  if (starts_with_ci("audio/")) {
    return "audio";
  }
  return "file";
}

core::Result<std::string> write_outbound_attachment_blob(const fs::path& profile_dir,
                                                         core::ByteView storage_key,
                                                         std::string_view transfer_id,
                                                         const AttachmentSource& source) {
  HALVO_TRY_ASSIGN(auto dir, ensure_attachment_dir(profile_dir, transfer_id));
  // The name has to agree with what attachment_blob_rel_path returns at the end: the caller gets
  // that relative path alone and finds the file by it.
  const fs::path target = dir / "blob.enc";
  if (const auto* bytes = std::get_if<AttachmentBytes>(&source)) {
    HALVO_TRY_ASSIGN(auto sealed, crypto::encrypt_blob(storage_key, bytes->plaintext));
    HALVO_TRY(replace_file_durably(target, sealed));
  } else if (const auto* file = std::get_if<AttachmentPlainFile>(&source)) {
    HALVO_TRY(encrypt_file_into(file->path, storage_key, target));
  } else {
    const auto& stored = std::get<AttachmentStoredBlob>(source);
    auto from = attachment_file_path(profile_dir, stored.rel_path);
    if (!from) {
      return core::fail(core::AppErrorKind::MessageNotFound);
    }
    // The stored file is copied as it is, without being opened, so the copy opens only under the
    // key the original was sealed with, and it keeps the original's format.
    HALVO_TRY_ASSIGN(auto blob, read_whole(*from));
    HALVO_TRY(replace_file_durably(target, blob));
  }
  return attachment_blob_rel_path(transfer_id);
}

// Hashes the file in a pass of its own. A blob made from the same file reads it again, so the file
// must not change in between, or the manifest's size and hash no longer fit the content sent.
core::Result<records::AttachmentManifestWire> attachment_manifest_from_file(
    std::string_view file_name, std::string_view mime_type, const fs::path& path,
    std::string_view file_key_b64, std::int64_t chunk_size) {
  HALVO_TRY_ASSIGN(auto hashed, hash_file(path));
  return build_manifest(file_name, mime_type, hashed.first, hashed.second, file_key_b64,
                        chunk_size);
}

core::Result<records::AttachmentManifestWire> attachment_manifest_from_bytes(
    std::string_view file_name, std::string_view mime_type, core::ByteView plaintext,
    std::string_view file_key_b64, std::int64_t chunk_size) {
  return build_manifest(file_name, mime_type, crypto::sha256(plaintext), plaintext.size(),
                        file_key_b64, chunk_size);
}

// A file that cannot be opened, fails to read or has fewer than 5 bytes gives false, just like a
// legacy one. stream_attachment_to_file then reads the file whole and gets the actual error there.
bool is_current_blob_file(const fs::path& path) {
  auto source = crypto::FileBlobSource::open(path);
  if (!source) {
    return false;
  }
  std::uint8_t head[5];
  std::size_t have = 0;
  while (have < sizeof head) {
    auto got = (*source)->read(std::span<std::uint8_t>(head + have, sizeof head - have));
    if (!got || *got == 0) {
      return false;
    }
    have += *got;
  }
  return std::memcmp(head, crypto::blob_format::kMagic.data(), 4) == 0 &&
         head[4] == crypto::blob_format::kVersion;
}

core::Result<core::Bytes> read_attachment_plaintext(const fs::path& profile_dir,
                                                    core::ByteView storage_key,
                                                    std::string_view rel_path) {
  auto path = attachment_file_path(profile_dir, rel_path);
  if (!path) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  HALVO_TRY_ASSIGN(auto file, read_whole(*path));
  // The size test comes first, so that neither the magic nor the version byte is read past the end
  // of a shorter file.
  if (file.size() >= 5 && std::memcmp(file.data(), crypto::blob_format::kMagic.data(), 4) == 0 &&
      file[4] == crypto::blob_format::kVersion) {
    return crypto::decrypt_blob_bytes(storage_key, file);
  }
  const std::string_view text = core::as_text(file);
  if (!core::is_valid_utf8(text)) {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  // White space around the text, such as a final line break, would otherwise become part of one of
  // the two halves split at the first colon.
  const std::string_view trimmed = core::trim_unicode(text);
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  HALVO_TRY_ASSIGN(auto plain, crypto::decrypt_field_parts(storage_key, trimmed.substr(0, colon),
                                                           trimmed.substr(colon + 1)));
  // The rewrite is a bonus: the plaintext is already at hand, so a failure to seal or write it
  // does not fail the read. The old file stays until the rename, and a later read tries again.
  if (auto sealed = crypto::encrypt_blob(storage_key, plain)) {
    (void)replace_file_durably(*path, *sealed);
  }
  return plain;
}

namespace detail {

core::Result<AvailableAttachmentRow> read_available_attachment_row(Storage& storage,
                                                                   std::string_view attachment_id) {
  HALVO_TRY_ASSIGN(
      auto row,
      query_optional_row(
          storage,
          "SELECT local_rel_path, mime_type, file_name_encrypted FROM message_attachments "
          "WHERE id = ?1 AND status = 'available' LIMIT 1",
          {attachment_id},
          [](const Statement& row) -> core::Result<std::optional<AvailableAttachmentRow>> {
            HALVO_TRY_ASSIGN(auto rel_path, row.column_optional_text(0));
            HALVO_TRY_ASSIGN(auto mime_type, row.column_text(1));
            HALVO_TRY_ASSIGN(auto file_name, row.column_text(2));
            // A row without a path gives an empty inner value, while no matching row leaves the
            // outer one empty. The test after the query treats both as MessageNotFound, so callers
            // can rely on having a path.
            if (!rel_path) {
              return std::nullopt;
            }
            return AvailableAttachmentRow{std::move(*rel_path), std::move(mime_type),
                                          std::move(file_name)};
          }));
  if (!row || !*row) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  return std::move(**row);
}

}  // namespace detail

// Holds the whole plaintext in memory, unlike stream_attachment_to_file. A file name that does not
// decrypt fails the call even though the content was read.
core::Result<AttachmentContent> available_attachment_file(Storage& storage,
                                                          const fs::path& profile_dir,
                                                          core::ByteView storage_key,
                                                          std::string_view attachment_id) {
  HALVO_TRY_ASSIGN(auto row, detail::read_available_attachment_row(storage, attachment_id));
  HALVO_TRY_ASSIGN(auto content, read_attachment_plaintext(profile_dir, storage_key, row.rel_path));
  HALVO_TRY_ASSIGN(auto file_name, crypto::decrypt_field(storage_key, row.file_name_encrypted));
  return AttachmentContent{std::move(content), std::move(row.mime_type), std::move(file_name)};
}

// Works out where the poster belongs, beside the attachment's content, without looking whether
// there is one.
std::optional<fs::path> attachment_poster_path(const fs::path& profile_dir,
                                               std::string_view rel_path) {
  auto path = attachment_file_path(profile_dir, rel_path);
  if (!path) {
    return std::nullopt;
  }
  return path->parent_path() / "poster.enc";
}

// The poster is sealed under the storage key like the content. A second call replaces the first
// poster in one step.
core::Result<void> store_attachment_poster(Storage& storage, const fs::path& profile_dir,
                                           core::ByteView storage_key,
                                           std::string_view attachment_id,
                                           core::ByteView poster_image) {
  HALVO_TRY_ASSIGN(auto rel, available_attachment_path(storage, attachment_id));
  auto poster = attachment_poster_path(profile_dir, rel);
  if (!poster) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  HALVO_TRY_ASSIGN(auto sealed, crypto::encrypt_blob(storage_key, poster_image));
  std::error_code ec;
  // A folder that is already there is no error for this call, so `ec` is set only when it could
  // not be made.
  fs::create_directories(poster->parent_path(), ec);
  if (ec) {
    return core::fail(os_error("create folder", poster->parent_path(), ec.value()));
  }
  return replace_file_durably(*poster, sealed);
}

}  // namespace halvo::storage
