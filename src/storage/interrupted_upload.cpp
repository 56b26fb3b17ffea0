/*
 * Records an upload that broke off as a failed outbound message, so that it shows in its chat with
 * its caption, file name and quote. Texts are encrypted first, then the message row, its
 * attachment row and the chat's new time are written in one transaction, and the message is read
 * back after the commit. It queues nothing for sending.
 */
#include "storage/interrupted_upload.h"

#include "core/time.h"
#include "core/uuid.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_files.h"
#include "storage/messages.h"

namespace halvo::storage {

core::Result<MessageView> insert_interrupted_upload_message(
    Storage& storage, core::ByteView storage_key, std::string_view sender_public_key,
    const std::optional<std::string>& recipient_public_key, const InterruptedUpload& upload,
    const core::Clock& clock) {
  // Made up front because both rows and the final read need the same id.
  const std::string message_id = core::new_uuid_v4();
  const std::string now = core::format_rfc3339(clock.wall_now());
  const std::string mime = upload.mime_type.empty() ? "application/octet-stream" : upload.mime_type;
  // A negative size is stored as 0, and an empty MIME type above as the generic binary one.
  const std::int64_t size = upload.size_bytes < 0 ? 0 : upload.size_bytes;
  HALVO_TRY_ASSIGN(auto body, crypto::encrypt_field(storage_key, upload.caption));
  HALVO_TRY_ASSIGN(auto name, crypto::encrypt_field(storage_key, upload.file_name));
  // No file key was ever made for the content: the row holds an empty one, sealed like any.
  HALVO_TRY_ASSIGN(auto file_key, crypto::encrypt_field(storage_key, ""));
  // Without a quote all three stay empty and their columns become NULL.
  std::optional<std::string> excerpt;
  std::optional<std::string> quoted_id;
  std::optional<std::string> quoted_author;
  if (upload.quote) {
    HALVO_TRY_ASSIGN(auto sealed, crypto::encrypt_field(storage_key, upload.quote->excerpt));
    excerpt = std::move(sealed);
    quoted_id = upload.quote->message_id;
    quoted_author = upload.quote->author_public_key;
  }
  {
    // Immediate takes the write lock at once. The display time is computed inside it, so no other
    // connection can add a newer message between that read and the insert.
    HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
    // display_at takes ?14, the last value in the list, ahead of ?11 to ?13 in the SQL. Keep the
    // numbers in step when adding a column.
    HALVO_TRY(storage.execute(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, recipient_public_key, "
        "direction, encrypted_body, status, protocol_version, envelope_version, "
        "crypto_suite_version, created_at, display_at, quoted_message_id, "
        "quoted_excerpt_encrypted, quoted_author_public_key) VALUES (?1, ?2, ?3, ?4, ?5, "
        "'outbound', ?6, 'failed', ?7, ?8, ?9, ?10, ?14, ?11, ?12, ?13)",
        {core::new_uuid_v4(), message_id, upload.chat_id, sender_public_key, recipient_public_key,
         body, kMessageProtocolVersion, kMessageEnvelopeVersion, kMessageCryptoSuite, now,
         quoted_id, excerpt, quoted_author,
         display_after_newest(storage, upload.chat_id, now, now)}));
    // The empty digest and zero chunk counts mark content that was never prepared; ?7 gives both
    // the size and the total.
    HALVO_TRY(storage.execute(
        "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
        "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
        "file_key_b64_encrypted, chunk_size, chunk_count, status, bytes_transferred, total_bytes, "
        "local_rel_path, terminal_reason, created_at, updated_at) VALUES (?1, ?2, ?3, "
        "'outbound', ?4, ?5, ?6, ?7, '', ?8, 0, 0, 'failed', 0, ?7, NULL, ?9, ?10, ?10)",
        {core::new_uuid_v4(), message_id, core::new_uuid_v4(), name, mime,
         attachment_media_kind(mime), size, file_key, kUploadInterrupted, now}));
    HALVO_TRY(
        storage.execute("UPDATE chats SET updated_at = ?1 WHERE id = ?2", {now, upload.chat_id}));
    HALVO_TRY(tx.commit());
  }
  return get_message_view(storage, storage_key, message_id);
}

}  // namespace halvo::storage
