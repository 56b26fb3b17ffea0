// The outbound side of an attachment's chunk stream: what the sender needs to stream a message's
// available attachment, and the request of one chunk read from the stored blob and sealed under
// the file key (attachment_chunks.h).
#include "storage/attachment_chunks.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/blob_io.h"
#include "crypto/encrypted_blob.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_chunks_internal.h"
#include "storage/attachment_files.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

using detail::sha256_b64;

}  // namespace

// Gathers from one row what read_outbound_chunk needs, so that reading a chunk takes no further
// query. An empty optional is a success that means there is nothing to send; a row whose file
// cannot be located is an error instead.
core::Result<std::optional<OutboundChunkSource>> outbound_attachment_for_send(
    Storage& storage, const fs::path& profile_dir, core::ByteView storage_key,
    std::string_view message_id) {
  struct SendRow {
    std::string transfer_id;
    std::int64_t size = 0;
    std::int64_t chunk_size = 0;
    std::int64_t chunk_count = 0;
    std::string key;
    std::optional<std::string> rel;
    std::int64_t acked = 0;
  };
  HALVO_TRY_ASSIGN(
      auto found,
      detail::query_optional_row(
          storage,
          "SELECT transfer_id, size_bytes, chunk_size, chunk_count, file_key_b64_encrypted, "
          "local_rel_path, chunks_acked FROM message_attachments WHERE message_id = ?1 AND "
          "direction = 'outbound' AND status = 'available' LIMIT 1",
          {message_id}, [](const Statement& statement) -> core::Result<SendRow> {
            // The column numbers follow the order of the SELECT list, so a change to one needs the
            // same change to the other.
            SendRow row;
            HALVO_TRY_ASSIGN(row.transfer_id, statement.column_text(0));
            HALVO_TRY_ASSIGN(row.size, statement.column_int(1));
            HALVO_TRY_ASSIGN(row.chunk_size, statement.column_int(2));
            HALVO_TRY_ASSIGN(row.chunk_count, statement.column_int(3));
            HALVO_TRY_ASSIGN(row.key, statement.column_text(4));
            // The path is read as optional so that a NULL reaches the check below and becomes
            // MessageNotFound.
            HALVO_TRY_ASSIGN(row.rel, statement.column_optional_text(5));
            HALVO_TRY_ASSIGN(row.acked, statement.column_int(6));
            return row;
          }));
  if (!found) {
    return std::nullopt;
  }
  SendRow& row = *found;
  if (!row.rel) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  auto blob_path = attachment_file_path(profile_dir, *row.rel);
  if (!blob_path) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  // Chunks are later read from this file by offset. For a file that is not a current blob the
  // whole attachment is read first; the plaintext is not used here, but a failure ends the call
  // before a source is handed out.
  if (!is_current_blob_file(*blob_path)) {
    HALVO_TRY(read_attachment_plaintext(profile_dir, storage_key, *row.rel));
  }
  // What comes out of the decryption is still base64 text; read_outbound_chunk decodes it for each
  // chunk.
  HALVO_TRY_ASSIGN(auto file_key, crypto::decrypt_field(storage_key, row.key));
  // The values are matched to the fields by position. The last four are all 64-bit integers, so
  // two of them swapped would still compile.
  return OutboundChunkSource{std::string(message_id),
                             std::move(row.transfer_id),
                             std::move(file_key),
                             std::move(*blob_path),
                             row.size,
                             row.chunk_size,
                             row.chunk_count,
                             row.acked};
}

// Two keys are at work: the storage key opens the stored blob, and the file key from the source
// seals the chunk for sending. The blob is opened anew on each call and the source is left
// unchanged, so a chunk can be requested again or out of order.
core::Result<records::FileChunkRequest> read_outbound_chunk(core::ByteView storage_key,
                                                            const OutboundChunkSource& source,
                                                            std::int64_t chunk_index,
                                                            const core::Clock& clock) {
  // With a count of 5 the indexes 0 to 4 pass, and with a count of 0 none does. Refusing negative
  // values here also keeps the unsigned casts below from turning them into huge numbers.
  if (chunk_index < 0 || chunk_index >= source.chunk_count || source.chunk_size < 1) {
    return core::fail(core::AppErrorKind::MessageEncryptionFailed);
  }
  HALVO_TRY_ASSIGN(auto file_key, crypto::decode_base64_std(source.file_key_b64));
  if (file_key.size() != 32) {
    return core::fail(core::AppErrorKind::MessageEncryptionFailed);
  }
  auto blob = crypto::FileBlobSource::open(source.blob_path);
  if (!blob) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  auto size = (*blob)->size();
  if (!size) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  // Chunk 3 of 262144 bytes starts at 786432. A product too large for 64 bits becomes the highest
  // offset, because a wrapped one could land inside the blob and send the wrong bytes under this
  // index.
  std::uint64_t offset = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(chunk_index),
                             static_cast<std::uint64_t>(source.chunk_size), &offset)) {
    offset = std::numeric_limits<std::uint64_t>::max();
  }
  // A full chunk is asked for even at the end of the file: with 600000 bytes in chunks of 262144,
  // chunk 2 starts at 524288 and has only 75712 bytes left.
  HALVO_TRY_ASSIGN(auto plain,
                   crypto::decrypt_blob_reader(storage_key, **blob, *size, offset,
                                               static_cast<std::uint64_t>(source.chunk_size)));
  // A range that yields no bytes is an error, so an empty chunk is never sealed.
  if (plain.empty()) {
    return core::fail(core::AppErrorKind::MessageEncryptionFailed);
  }
  HALVO_TRY_ASSIGN(auto sealed, crypto::encrypt_field_parts(file_key, plain));
  records::FileChunkRequest request;
  request.protocol_version = std::string(kChunkProtocolVersion);
  request.message_id = source.message_id;
  request.transfer_id = source.transfer_id;
  request.chunk_index = chunk_index;
  request.chunk_count = source.chunk_count;
  // This is the size of the whole attachment as recorded in the row, not that of this chunk.
  request.total_size = source.size_bytes;
  request.nonce_b64 = std::move(sealed.nonce);
  request.ciphertext_b64 = std::move(sealed.ciphertext);
  // The hash covers the plaintext, not the sealed bytes, so it can be compared only after the
  // chunk has been decrypted.
  request.chunk_sha256_b64 = sha256_b64(plain);
  request.created_at = core::format_rfc3339(clock.wall_now());
  return request;
}

}  // namespace halvo::storage
