// The assembly of a received attachment's content once its last chunk is in: the blob written
// from the chunk files (or taken from the assembly that ran along with the stream), checked
// against the manifest, renamed into place and published in the row, with the chunk files and
// rows that are then no longer needed removed. Kept apart from the per-chunk steps, which call
// it (attachment_inbound_chunks.cpp).
#include "storage/attachment_chunks.h"

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/text.h"
#include "crypto/blob_format.h"
#include "crypto/blob_io.h"
#include "crypto/encrypted_blob.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_assembly_sink.h"
#include "storage/attachment_chunks_internal.h"
#include "storage/attachment_files.h"
#include "storage/attachment_layout.h"
#include "storage/attachment_running_assembly.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

using detail::AssemblySink;
using detail::finish_running_assembly;
using detail::InboundRow;

// The whole of a chunk file into `out` (resized), one read for the usual size.
core::Result<void> read_whole_file(const fs::path& path, core::Bytes& out) {
  HALVO_TRY_ASSIGN(auto source, crypto::FileBlobSource::open(path));
  HALVO_TRY_ASSIGN(auto size, source->size());
  out.resize(static_cast<std::size_t>(size));
  std::size_t have = 0;
  while (have < out.size()) {
    HALVO_TRY_ASSIGN(auto got,
                     source->read(std::span<std::uint8_t>(out.data() + have, out.size() - have)));
    if (got == 0) {
      break;
    }
    have += got;
  }
  out.resize(have);
  return {};
}

core::Result<std::vector<std::string>> chunk_paths(Storage& storage,
                                                   std::string_view attachment_id) {
  HALVO_TRY_ASSIGN(auto statement, query_attachment_chunk_paths(storage));
  HALVO_TRY(statement.bind_all({attachment_id}));
  return detail::collect_rows(statement, [](const Statement& row) { return row.column_text(0); });
}

// Whether `blob` holds the manifest's content: its plaintext, read in pieces of 4 MiB, has the
// manifest's size and SHA-256. A missing or unreadable file, or another content, is no.
bool blob_holds_content(const fs::path& blob, core::ByteView storage_key, const InboundRow& row) {
  std::error_code ec;
  if (!fs::is_regular_file(blob, ec)) {
    return false;
  }
  auto source = crypto::FileBlobSource::open(blob);
  if (!source) {
    return false;
  }
  auto size = (*source)->size();
  if (!size) {
    return false;
  }
  constexpr std::uint64_t kPiece = 4u << 20;
  crypto::Sha256 hasher;
  std::uint64_t offset = 0;
  for (;;) {
    auto plain = crypto::decrypt_blob_reader(storage_key, **source, *size, offset, kPiece);
    if (!plain) {
      return false;
    }
    if (plain->empty()) {
      break;
    }
    hasher.update(*plain);
    offset += plain->size();
  }
  const auto digest = hasher.finish();
  return offset == static_cast<std::uint64_t>(row.total_bytes) &&
         core::base64_encode(core::ByteView(digest.data(), digest.size())) == row.sha256_b64;
}

core::Result<RemovedFolder> assemble_and_publish(Storage& storage, const fs::path& profile_dir,
                                                 core::ByteView storage_key, const InboundRow& row,
                                                 std::string_view transfer_id,
                                                 core::ByteView file_key, const std::string& now) {
  HALVO_TRY_ASSIGN(auto paths, chunk_paths(storage, row.id));
  HALVO_TRY_ASSIGN(auto dir, ensure_attachment_dir(profile_dir, transfer_id));
  const fs::path blob = dir / kAttachmentBlobName;
  // A checked file already in place means the program ended after the assembly and before the
  // row said so, with some chunk files perhaps already gone: it is published as it is instead of
  // being assembled again from chunks that may no longer be there.
  detail::RunningAssemblyPtr running = detail::take_running_assembly(std::string(transfer_id));
  if (!blob_holds_content(blob, storage_key, row)) {
    // The running assembly's file when it holds the content; otherwise (none, or anything
    // amiss with it) the file is assembled from the chunk files.
    fs::path partial;
    core::Result<void> assembled;
    const std::optional<fs::path> finished =
        running ? finish_running_assembly(*running, row) : std::nullopt;
    if (finished) {
      partial = *finished;
    } else {
      running.reset();
      partial = unique_partial_path(blob);
      assembled = assemble_attachment_blob(partial, storage_key, paths, profile_dir, file_key,
                                           row.total_bytes, row.sha256_b64);
    }
    if (assembled) {
      assembled = sync_file_and_dir(partial);
    }
    if (!assembled) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      HALVO_TRY(storage.execute(
          "UPDATE message_attachments SET status = 'failed', updated_at = ?2 WHERE id = ?1",
          {row.id, now}));
      return core::fail(assembled.error());
    }
    std::error_code ec;
    fs::rename(partial, blob, ec);
    if (ec) {
      fs::remove(partial, ec);
      return core::fail(
          core::AppError::internal(fmt::format("rename {}: {}", partial.string(), ec.message())));
    }
    if (running) {
      detail::keep_running_assembly_file(*running);  // published
      // The file came from the chunk folder: the rename is made durable in the folder it
      // went to, as the assembly beside it is by the sync before the rename.
      HALVO_TRY(sync_file_and_dir(blob));
    }
  }
  // The whole file is in place: its chunks are no longer needed, neither their files, which would
  // otherwise keep a second copy of the content on disk, nor their rows. The files go first, so
  // that once the row reads 'available' no chunk file is left in the attachment's folder, and an
  // end of the program in between can never strand files whose rows are already gone. The chunk
  // folder is moved out in one rename and deleted by the caller after its answer (deleting a
  // thousand files takes a second on a busy disk); a chunk file without a row (an end of the
  // program between a chunk's file and its row) goes with it. Rows naming a file elsewhere (none
  // this program writes) have it deleted here.
  RemovedFolder removed = RemovedFolder::move_out(profile_dir, dir / "chunks");
  const std::string chunk_folder = attachment_chunk_rel_path(transfer_id, 0);
  const std::string_view in_chunk_folder =
      std::string_view(chunk_folder).substr(0, chunk_folder.rfind('/') + 1);
  std::erase_if(paths, [&](const std::string& rel) { return rel.starts_with(in_chunk_folder); });
  remove_attachment_files(profile_dir, paths);
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  HALVO_TRY(storage.execute(
      "UPDATE message_attachments SET status = 'available', bytes_transferred = total_bytes, "
      "local_rel_path = ?2, updated_at = ?3 WHERE id = ?1",
      {row.id, attachment_blob_rel_path(transfer_id), now}));
  HALVO_TRY(storage.execute("DELETE FROM attachment_chunks WHERE attachment_id = ?1", {row.id}));
  HALVO_TRY(tx.commit());
  return removed;
}

}  // namespace

namespace detail {

core::Result<RemovedFolder> assemble_when_complete(Storage& storage, const fs::path& profile_dir,
                                                   core::ByteView storage_key,
                                                   const InboundRow& row,
                                                   std::string_view transfer_id,
                                                   const std::string& now) {
  // Without the last index the transfer cannot be complete: that probe is one step in the chunk
  // index, where the count walks every stored chunk, and most chunks of a stream are not its last.
  HALVO_TRY_ASSIGN(auto has_last, has_chunk(storage, row.id, row.chunk_count - 1));
  if (has_last == 0) {
    return RemovedFolder{};
  }
  HALVO_TRY_ASSIGN(auto stored_count, query_attachment_chunk_count(storage, row.id));
  if (stored_count != row.chunk_count) {
    return RemovedFolder{};
  }
  HALVO_TRY_ASSIGN(auto key_text, crypto::decrypt_field(storage_key, row.file_key_encrypted));
  HALVO_TRY_ASSIGN(auto file_key, crypto::decode_base64_std(key_text));
  return assemble_and_publish(storage, profile_dir, storage_key, row, transfer_id, file_key, now);
}

}  // namespace detail

core::Result<void> assemble_attachment_blob(const fs::path& partial_path,
                                            core::ByteView storage_key,
                                            std::span<const std::string> chunk_rel_paths,
                                            const fs::path& profile_dir, core::ByteView file_key,
                                            std::int64_t expected_total,
                                            std::string_view expected_sha256_b64) {
  HALVO_TRY_ASSIGN(auto sink, AssemblySink::create(partial_path));
  HALVO_TRY_ASSIGN(auto writer, crypto::blob_writer_new(storage_key, std::move(sink)));
  crypto::Sha256 hasher;
  std::int64_t total = 0;
  // One buffer for every chunk file: each is read whole with one call, opened, hashed and
  // sealed into the output in the same pass.
  core::Bytes text;
  for (const auto& rel : chunk_rel_paths) {
    auto path = attachment_file_path(profile_dir, rel);
    if (!path) {
      return core::fail(core::AppError::internal("chunk path outside the attachment folder"));
    }
    HALVO_TRY(read_whole_file(*path, text));
    if (text.size() >= 5 && std::memcmp(text.data(), crypto::blob_format::kMagic.data(), 4) == 0 &&
        text[4] == crypto::blob_format::kVersion) {
      HALVO_TRY_ASSIGN(auto plain, crypto::decrypt_blob_bytes(storage_key, text));
      hasher.update(plain);
      HALVO_TRY(crypto::blob_writer_write(writer, plain));
      total += static_cast<std::int64_t>(plain.size());
      continue;
    }
    // A chunk file in the received text form: nonce and ciphertext in base64 under the file key.
    const std::string_view chars(reinterpret_cast<const char*>(text.data()), text.size());
    if (!core::is_valid_utf8(chars)) {
      return core::fail(core::AppError::internal("chunk file is not UTF-8"));
    }
    const auto colon = chars.find(':');
    if (colon == std::string::npos) {
      return core::fail(core::AppErrorKind::MessageDecryptionFailed);
    }
    HALVO_TRY_ASSIGN(auto plain, crypto::decrypt_field_parts(file_key, chars.substr(0, colon),
                                                             chars.substr(colon + 1)));
    hasher.update(plain);
    HALVO_TRY(crypto::blob_writer_write(writer, plain));
    total += static_cast<std::int64_t>(plain.size());
  }
  HALVO_TRY(crypto::blob_writer_finish(std::move(writer)));
  const auto digest = hasher.finish();
  if (total != expected_total ||
      core::base64_encode(core::ByteView(digest.data(), digest.size())) != expected_sha256_b64) {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  return {};
}

}  // namespace halvo::storage
