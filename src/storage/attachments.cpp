/*
 * Reads attachment rows and turns them into what message views and chunk transfer need; nothing
 * here writes to the database. View columns go through decode_attachment_view, which works from a
 * column offset so that the single read and the joined list reads share one decoder. Loading a
 * poster runs in steps that can each end it: the path of an available row, the layout check, the
 * file, then decryption with the storage key. The chunk queries read attachment_chunks, while
 * chunk_index_range only does arithmetic on two counters.
 */
#include "storage/attachments.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "crypto/encrypted_blob.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_layout.h"
#include "storage/attachments_internal.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

// Progress is counted in whole chunks, but the last one may be short, so the product is capped at
// size: 2 chunks of 65536 for a size of 100000 give 131072, returned as 100000. A counter or chunk
// size of zero or less gives 0 when size is not negative.
std::int64_t sent_bytes_of(std::int64_t size, std::int64_t acked, std::int64_t chunk_size) {
  if (acked <= 0 || chunk_size <= 0) {
    return std::min<std::int64_t>(size, 0);
  }
  std::int64_t product = 0;
  // Signed overflow is undefined in C++, so an overflowing product is pinned to the largest value,
  // and min then returns size.
  if (__builtin_mul_overflow(acked, chunk_size, &product)) {
    product = std::numeric_limits<std::int64_t>::max();
  }
  return std::min(size, product);
}

}  // namespace

namespace detail {

// Columns are read by position: offsets 0 to 16 must keep the order of
// HALVO_ATTACHMENT_VIEW_COLUMNS, so adding or moving a column means changing both.
core::Result<std::optional<MessageAttachmentView>> decode_attachment_view(
    const Statement& row, int first, core::ByteView storage_key) {
  HALVO_TRY_ASSIGN(auto id, row.column_optional_text(first));
  if (!id) {
    return std::optional<MessageAttachmentView>();
  }
  MessageAttachmentView view;
  HALVO_TRY_ASSIGN(auto transfer_id, row.column_text(first + 1));
  HALVO_TRY_ASSIGN(auto name_encrypted, row.column_text(first + 2));
  HALVO_TRY_ASSIGN(auto mime, row.column_text(first + 3));
  HALVO_TRY_ASSIGN(auto kind, row.column_text(first + 4));
  HALVO_TRY_ASSIGN(auto size, row.column_int(first + 5));
  HALVO_TRY_ASSIGN(auto sha, row.column_text(first + 6));
  HALVO_TRY_ASSIGN(auto status, row.column_text(first + 7));
  HALVO_TRY_ASSIGN(auto transferred, row.column_int(first + 8));
  HALVO_TRY_ASSIGN(auto total, row.column_int(first + 9));
  HALVO_TRY_ASSIGN(auto acked, row.column_int(first + 10));
  HALVO_TRY_ASSIGN(auto chunk_size, row.column_int(first + 11));
  HALVO_TRY_ASSIGN(auto decision, row.column_text(first + 12));
  HALVO_TRY_ASSIGN(auto terminal, row.column_optional_text(first + 13));
  HALVO_TRY_ASSIGN(auto sender_paused, row.column_int(first + 14));
  HALVO_TRY_ASSIGN(auto receiver_paused, row.column_int(first + 15));
  HALVO_TRY_ASSIGN(auto control, row.column_optional_int(first + 16));
  // The result is kept instead of being unwrapped with HALVO_TRY_ASSIGN, because an unreadable
  // name must not fail the whole view.
  auto name = crypto::decrypt_field(storage_key, name_encrypted);
  view.id = std::move(*id);
  view.transfer_id = std::move(transfer_id);
  view.file_name = name ? std::move(*name) : std::string("attachment");
  view.mime_type = std::move(mime);
  view.media_kind = std::move(kind);
  view.size_bytes = size;
  view.sha256_b64 = std::move(sha);
  view.status = std::move(status);
  view.bytes_transferred = transferred;
  view.total_bytes = total;
  view.sent_bytes = sent_bytes_of(size, acked, chunk_size);
  view.receiver_decision = std::move(decision);
  view.terminal_reason = std::move(terminal);
  view.sender_paused = sender_paused != 0;
  view.receiver_paused = receiver_paused != 0;
  // NULL leaves the field unset, which keeps a peer whose support is not yet known distinct from
  // one stored as 0.
  if (control) {
    view.peer_transfer_control = *control != 0;
  }
  return std::optional<MessageAttachmentView>(std::move(view));
}

}  // namespace detail

core::Result<std::optional<MessageAttachmentView>> list_message_attachments(
    Storage& storage, core::ByteView storage_key, std::string_view message_id) {
  HALVO_TRY_ASSIGN(auto view,
                   detail::query_optional_row(
                       storage,
                       "SELECT " HALVO_ATTACHMENT_VIEW_COLUMNS(
                           "message_attachments") " FROM message_attachments WHERE message_id = ?1 "
                                                  "LIMIT 1",
                       {message_id}, [storage_key](const Statement& row) {
                         return detail::decode_attachment_view(row, 0, storage_key);
                       }));
  // Two layers of optional collapse here: the outer is empty when no row matched, the inner when
  // the decoder met a NULL id.
  return view ? std::move(*view) : std::nullopt;
}

core::Result<std::string> available_attachment_path(Storage& storage,
                                                    std::string_view attachment_id) {
  HALVO_TRY_ASSIGN(auto path, detail::query_first_text(
                                  storage,
                                  "SELECT local_rel_path FROM message_attachments WHERE id = ?1 "
                                  "AND status = 'available' LIMIT 1",
                                  {attachment_id}));
  if (!path) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  return std::move(*path);
}

core::Result<std::optional<core::Bytes>> load_attachment_poster(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view attachment_id) {
  HALVO_TRY_ASSIGN(auto rel_path, available_attachment_path(storage, attachment_id));
  const auto poster = resolve_attachment_file(profile_dir, rel_path);
  if (!poster) {
    return std::optional<core::Bytes>();
  }
  std::error_code ec;
  if (!std::filesystem::exists(*poster, ec)) {
    // exists returns false for a missing file and for a failed check alike; ec tells them apart,
    // so an I/O failure is not passed off as a missing poster.
    if (ec) {
      return core::fail(core::AppError::internal(ec.message()));
    }
    return std::optional<core::Bytes>();
  }
  std::ifstream in(*poster, std::ios::binary);
  if (!in) {
    return core::fail(core::AppError::internal("cannot open poster file"));
  }
  // The extra parentheses keep this line from being parsed as a function declaration.
  core::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return core::fail(core::AppError::internal("cannot read poster file"));
  }
  HALVO_TRY_ASSIGN(auto plain, crypto::decrypt_blob_bytes(storage_key, bytes));
  return std::optional<core::Bytes>(std::move(plain));
}

core::Result<Statement> query_attachment_chunk_paths(Storage& storage) {
  return storage.prepare_cached(
      "SELECT rel_path FROM attachment_chunks WHERE attachment_id = ?1 ORDER BY chunk_index ASC");
}

core::Result<std::int64_t> query_attachment_chunk_count(Storage& storage,
                                                        std::string_view attachment_id) {
  return detail::query_count(
      storage, "SELECT COUNT(*) FROM attachment_chunks WHERE attachment_id = ?1", {attachment_id});
}

core::Result<std::int64_t> query_attachment_chunk_bytes(Storage& storage,
                                                        std::string_view attachment_id) {
  // SUM over no rows is NULL in SQL; COALESCE turns that into 0 for an attachment without chunks.
  return detail::query_count(
      storage,
      "SELECT COALESCE(SUM(size_bytes), 0) FROM attachment_chunks WHERE attachment_id = ?1",
      {attachment_id});
}

// The number of acknowledged chunks is also the index of the next one to send: 2 of 5 gives 2, 3,
// 4, and 5 of 5 gives an empty list.
std::vector<std::int64_t> chunk_index_range(std::int64_t chunks_acked, std::int64_t chunk_count) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = std::max<std::int64_t>(chunks_acked, 0); i < chunk_count; ++i) {
    out.push_back(i);
  }
  return out;
}

}  // namespace halvo::storage
