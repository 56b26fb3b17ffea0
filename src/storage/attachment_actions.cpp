#include "storage/attachment_actions.h"

#include <vector>

#include "core/time.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_layout.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

core::Result<void> require_changed(core::Result<std::int64_t> changed) {
  HALVO_TRY_ASSIGN(const auto rows, std::move(changed));
  if (rows == 0) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  return {};
}

struct DownloadableRow {
  DownloadableAttachment attachment;
  std::string file_name_encrypted;
  std::optional<std::string> rel_path;
};

}  // namespace

std::int64_t attachment_size_or_zero(Storage& storage, std::string_view message_id,
                                     std::string_view transfer_id) {
  auto size = detail::query_optional_row(
      storage,
      "SELECT size_bytes FROM message_attachments WHERE message_id = ?1 AND transfer_id = ?2 "
      "LIMIT 1",
      {message_id, transfer_id}, [](const Statement& row) { return row.column_int(0); });
  return size && *size ? **size : 0;
}

core::Result<void> accept_inbound_attachment(Storage& storage, std::string_view message_id,
                                             std::string_view transfer_id,
                                             const core::Clock& clock) {
  return require_changed(storage.execute(
      "UPDATE message_attachments SET receiver_decision = 'accepted', updated_at = ?3 "
      "WHERE message_id = ?1 AND transfer_id = ?2 AND direction = 'inbound' AND "
      "receiver_decision = 'awaiting'",
      {message_id, transfer_id, core::format_rfc3339(clock.wall_now())}));
}

core::Result<void> decline_inbound_attachment(Storage& storage, std::string_view message_id,
                                              std::string_view transfer_id,
                                              const core::Clock& clock) {
  return require_changed(storage.execute(
      "UPDATE message_attachments SET receiver_decision = 'declined', terminal_reason = "
      "'manual_decline', status = 'failed', updated_at = ?3 WHERE message_id = ?1 AND "
      "transfer_id = ?2 AND direction = 'inbound' AND receiver_decision = 'awaiting'",
      {message_id, transfer_id, core::format_rfc3339(clock.wall_now())}));
}

core::Result<void> request_inbound_attachment(Storage& storage, std::string_view message_id,
                                              std::string_view transfer_id,
                                              const core::Clock& clock) {
  HALVO_TRY_ASSIGN(const bool found,
                   detail::query_has_row(
                       storage,
                       "SELECT 1 FROM message_attachments WHERE message_id = ?1 AND "
                       "transfer_id = ?2 AND direction = 'inbound' AND status != 'available' AND "
                       "receiver_decision != 'declined' AND terminal_reason IS NULL LIMIT 1",
                       {message_id, transfer_id}));
  if (!found) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  HALVO_TRY(storage.execute(
      "UPDATE message_attachments SET receiver_decision = 'accepted', receiver_paused = 0, "
      "updated_at = ?3 WHERE message_id = ?1 AND transfer_id = ?2",
      {message_id, transfer_id, core::format_rfc3339(clock.wall_now())}));
  return {};
}

core::Result<DownloadableAttachment> get_downloadable_attachment(Storage& storage,
                                                                 core::ByteView storage_key,
                                                                 std::string_view attachment_id) {
  HALVO_TRY_ASSIGN(
      auto row,
      detail::query_optional_row(
          storage,
          "SELECT id, file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
          "chunk_size, chunk_count, local_rel_path FROM message_attachments WHERE id = ?1 AND "
          "status = 'available' LIMIT 1",
          {attachment_id}, [](const Statement& s) -> core::Result<DownloadableRow> {
            DownloadableRow out;
            HALVO_TRY_ASSIGN(out.attachment.id, s.column_text(0));
            HALVO_TRY_ASSIGN(out.file_name_encrypted, s.column_text(1));
            HALVO_TRY_ASSIGN(out.attachment.mime_type, s.column_text(2));
            HALVO_TRY_ASSIGN(out.attachment.media_kind, s.column_text(3));
            HALVO_TRY_ASSIGN(out.attachment.size_bytes, s.column_int(4));
            HALVO_TRY_ASSIGN(out.attachment.sha256_b64, s.column_text(5));
            HALVO_TRY_ASSIGN(out.attachment.chunk_size, s.column_int(6));
            HALVO_TRY_ASSIGN(out.attachment.chunk_count, s.column_int(7));
            HALVO_TRY_ASSIGN(out.rel_path, s.column_optional_text(8));
            return out;
          }));
  if (!row) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  HALVO_TRY_ASSIGN(row->attachment.file_name,
                   crypto::decrypt_field(storage_key, row->file_name_encrypted));
  if (!row->rel_path) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  row->attachment.local_rel_path = std::move(*row->rel_path);
  return std::move(row->attachment);
}

core::Result<AttachmentWithBody> attachment_with_message_body(Storage& storage,
                                                              core::ByteView storage_key,
                                                              std::string_view message_id) {
  struct Row {
    std::string attachment_id;
    std::string chat_id;
    std::string encrypted_body;
  };
  HALVO_TRY_ASSIGN(
      auto row,
      detail::query_optional_row(
          storage,
          "SELECT a.id, m.chat_id, m.encrypted_body FROM message_attachments a JOIN messages m "
          "ON m.message_id = a.message_id WHERE a.message_id = ?1 AND a.direction = 'outbound' "
          "AND (a.receiver_decision = 'declined' OR a.terminal_reason IS NOT NULL) LIMIT 1",
          {message_id}, [](const Statement& s) -> core::Result<Row> {
            Row out;
            HALVO_TRY_ASSIGN(out.attachment_id, s.column_text(0));
            HALVO_TRY_ASSIGN(out.chat_id, s.column_text(1));
            HALVO_TRY_ASSIGN(out.encrypted_body, s.column_text(2));
            return out;
          }));
  if (!row) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  HALVO_TRY_ASSIGN(auto attachment,
                   get_downloadable_attachment(storage, storage_key, row->attachment_id));
  std::optional<std::string> body;
  if (auto text = crypto::decrypt_field(storage_key, row->encrypted_body)) {
    body = std::move(*text);
  }
  return AttachmentWithBody{std::move(attachment), std::move(body), std::move(row->chat_id)};
}

core::Result<MessageView> delete_attachment_local(Storage& storage,
                                                  const std::filesystem::path& profile_dir,
                                                  core::ByteView storage_key,
                                                  std::string_view message_id,
                                                  const core::Clock& clock) {
  struct Row {
    std::string id;
    std::optional<std::string> rel_path;
  };
  HALVO_TRY_ASSIGN(auto row, detail::query_optional_row(
                                 storage,
                                 "SELECT id, local_rel_path FROM message_attachments WHERE "
                                 "message_id = ?1 LIMIT 1",
                                 {message_id}, [](const Statement& s) -> core::Result<Row> {
                                   Row out;
                                   HALVO_TRY_ASSIGN(out.id, s.column_text(0));
                                   HALVO_TRY_ASSIGN(out.rel_path, s.column_optional_text(1));
                                   return out;
                                 }));
  if (!row) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  std::vector<std::string> paths;
  if (row->rel_path) {
    paths.push_back(*row->rel_path);
  }
  HALVO_TRY_ASSIGN(auto chunk_paths,
                   detail::query_rows(storage,
                                      "SELECT rel_path FROM attachment_chunks WHERE "
                                      "attachment_id = ?1 ORDER BY chunk_index ASC",
                                      {row->id}, detail::text_at_0));
  paths.insert(paths.end(), chunk_paths.begin(), chunk_paths.end());
  {
    // Rows first, files after the commit: a reader never sees a row naming a file already gone.
    HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
    HALVO_TRY(storage.execute("DELETE FROM attachment_chunks WHERE attachment_id = ?1", {row->id}));
    HALVO_TRY(
        storage.execute("UPDATE message_attachments SET status = 'deleted', local_rel_path = NULL, "
                        "bytes_transferred = 0, chunks_acked = 0, updated_at = ?2 WHERE id = ?1",
                        {row->id, core::format_rfc3339(clock.wall_now())}));
    HALVO_TRY(storage.execute("DELETE FROM outbox WHERE message_id = ?1", {message_id}));
    HALVO_TRY(tx.commit());
  }
  remove_attachment_files(profile_dir, paths);
  return get_message_view(storage, storage_key, message_id);
}

}  // namespace halvo::storage
