/*
 * Stores an outbound message that has an attachment, in one of three forms: to a peer, to oneself,
 * or as the failed trace of an upload that broke off. The first two refuse a known transfer id,
 * write the content blob, arm a guard that deletes it, and then insert their rows in one immediate
 * transaction. The guard is released only after the commit, so files and rows stand or fall
 * together. The third form has no blob and needs no guard. Each form ends by reading the stored
 * message back as the view it returns.
 */
#include "storage/message_insert.h"

#include <system_error>

#include "core/time.h"
#include "core/uuid.h"
#include "crypto/storage_crypto.h"
#include "records/envelope_json.h"
#include "storage/attachment_layout.h"
#include "storage/detail/query.h"
#include "storage/messages.h"
#include "storage/sync_journal.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

// Counts attachment rows of any direction and status, so an id used by a received or failed
// attachment is taken as well. A failed query is returned as an error, not as "not stored".
core::Result<bool> transfer_id_stored(Storage& storage, std::string_view transfer_id) {
  HALVO_TRY_ASSIGN(const auto count, detail::query_count(storage,
                                                         "SELECT COUNT(*) FROM message_attachments "
                                                         "WHERE transfer_id = ?1",
                                                         {transfer_id}));
  return count > 0;
}

// Writes the blob of a transfer id that no row uses yet; the guard removes it again unless the
// rows that name it were committed.
class BlobGuard {
 public:
  // Build the guard only after the blob was written under a new transfer id. A guard made earlier
  // would, on a refused id, delete the content of the attachment that already owns the folder.
  BlobGuard(fs::path dir) : dir_(std::move(dir)) {}
  BlobGuard(const BlobGuard&) = delete;
  BlobGuard& operator=(const BlobGuard&) = delete;
  ~BlobGuard() {
    if (!kept_) {
      // The error_code overloads keep a failed removal from throwing out of the destructor. The
      // blob goes first because fs::remove deletes a folder only once it holds nothing; with some
      // other file in it the folder stays.
      std::error_code ignored;
      fs::remove(dir_ / kAttachmentBlobName, ignored);
      fs::remove(dir_, ignored);  // only when empty
    }
  }
  void keep() { kept_ = true; }

 private:
  fs::path dir_;
  bool kept_ = false;
};

core::Result<std::string> write_blob_for_new_transfer(Storage& storage, const fs::path& profile_dir,
                                                      core::ByteView storage_key,
                                                      std::string_view transfer_id,
                                                      const AttachmentSource& source) {
  // This check must come before the write, since both attachments would use the same folder name
  // and the new content would land where the stored one lies.
  HALVO_TRY_ASSIGN(auto stored, transfer_id_stored(storage, transfer_id));
  if (stored) {
    // The text has the form SQLite itself gives for a broken unique constraint, so a caller sees
    // the same message whether the id is refused here or by the insert.
    return core::fail(
        core::AppError::internal("UNIQUE constraint failed: message_attachments.transfer_id"));
  }
  return write_outbound_attachment_blob(profile_dir, storage_key, transfer_id, source);
}

core::Result<void> insert_attachment_row(Storage& storage, core::ByteView storage_key,
                                         std::string_view attachment_row_id,
                                         std::string_view message_id,
                                         const records::AttachmentManifestWire& attachment,
                                         std::string_view rel_path, std::string_view now) {
  // The file name and file key are sealed before they reach the row; the type, kind, size and hash
  // are stored as they are.
  HALVO_TRY_ASSIGN(auto name, crypto::encrypt_field(storage_key, attachment.file_name));
  HALVO_TRY_ASSIGN(auto file_key, crypto::encrypt_field(storage_key, attachment.file_key_b64));
  // The size is bound once as ?7 and used three times, because the content of an outbound
  // attachment is already complete on this device: a file of 1000 bytes gets size_bytes,
  // bytes_transferred and total_bytes of 1000. In the same way ?13 fills both created_at and
  // updated_at.
  HALVO_TRY(storage.execute(
      "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
      "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, file_key_b64_encrypted, "
      "chunk_size, chunk_count, status, bytes_transferred, total_bytes, local_rel_path, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, 'outbound', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "'available', ?7, ?7, ?12, ?13, ?13)",
      {attachment_row_id, message_id, attachment.transfer_id, name, attachment.mime_type,
       attachment.media_kind, attachment.size_bytes, attachment.sha256_b64, file_key,
       attachment.chunk_size, attachment.chunk_count, rel_path, now}));
  return {};
}

// The message row of an outbound message in `status`, with its quote; inside the caller's
// transaction.
struct OutboundRow {
  // The fields are views and references, so a row must not outlive the values it was built from.
  // Callers fill it by position, and neighbouring string_view fields swapped by mistake would
  // still compile, so keep the order here and in the callers in step.
  std::string_view message_id;
  std::string_view chat_id;
  std::string_view sender_public_key;
  const std::optional<std::string>& recipient_public_key;
  std::string_view text;
  const std::optional<records::QuotedMessageWire>& quote;
  std::string_view status;
  std::string_view now;
};

core::Result<void> insert_outbound_row(Storage& storage, core::ByteView storage_key,
                                       const OutboundRow& row) {
  HALVO_TRY_ASSIGN(auto body, crypto::encrypt_field(storage_key, row.text));
  std::optional<std::string> excerpt;
  std::optional<std::string> quoted_id;
  std::optional<std::string> quoted_author;
  // The three quote columns are set together or all stay NULL. decode_message in message_reads.cpp
  // shows a quote only when it finds all three, so a partly filled one would vanish from the view.
  if (row.quote) {
    HALVO_TRY_ASSIGN(auto sealed, crypto::encrypt_field(storage_key, row.quote->excerpt));
    excerpt = std::move(sealed);
    quoted_id = row.quote->message_id;
    quoted_author = row.quote->author_public_key;
  }
  // The parameters do not follow the column order: status is ?15 and display_at is ?14, though
  // both stand before the quote columns ?11 to ?13. display_after_newest runs while the caller's
  // immediate transaction is open, so no other connection can write between its result and this
  // insert.
  HALVO_TRY(storage.execute(
      "INSERT INTO messages(id, message_id, chat_id, sender_public_key, recipient_public_key, "
      "direction, encrypted_body, status, protocol_version, envelope_version, "
      "crypto_suite_version, created_at, display_at, quoted_message_id, "
      "quoted_excerpt_encrypted, quoted_author_public_key) VALUES (?1, ?2, ?3, ?4, ?5, "
      "'outbound', ?6, ?15, ?7, ?8, ?9, ?10, ?14, ?11, ?12, ?13)",
      {core::new_uuid_v4(), row.message_id, row.chat_id, row.sender_public_key,
       row.recipient_public_key, body, kMessageProtocolVersion, kMessageEnvelopeVersion,
       kMessageCryptoSuite, row.now, quoted_id, excerpt, quoted_author,
       display_after_newest(storage, row.chat_id, std::string(row.now), row.now), row.status}));
  return {};
}

core::Result<void> append_journal(Storage& storage, core::ByteView storage_key,
                                  std::string_view conversation_key, std::string_view message_id,
                                  std::string_view payload, const core::Clock& clock) {
  // Both callers run this inside their transaction, so a journal entry exists exactly when its
  // message does. The value that the append returns is dropped and only its failure is passed on.
  HALVO_TRY(sync_journal_append(storage, storage_key, conversation_key, SyncEventKind::MessageOut,
                                message_id, payload, clock));
  return {};
}

}  // namespace

core::Result<MessageView> insert_outbound_attachment_message(
    Storage& storage, const fs::path& profile_dir, core::ByteView storage_key,
    std::string_view chat_id, std::string_view sender_public_key,
    const std::optional<std::string>& recipient_public_key, std::string_view text,
    std::string_view envelope_json, const std::optional<records::QuotedMessageWire>& quote,
    const records::AttachmentManifestWire& attachment, const AttachmentSource& source,
    const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto rel_path, write_blob_for_new_transfer(storage, profile_dir, storage_key,
                                                              attachment.transfer_id, source));
  // The path must be the folder the blob was just written to. The guard is declared outside the
  // transaction's block, so on an early return the transaction is closed first and the files go
  // afterwards.
  BlobGuard blob(profile_dir / kAttachmentsFolder / attachment.transfer_id);

  const std::string attachment_row_id = core::new_uuid_v4();
  std::string message_id;
  // A parse error is dropped on purpose and only changes where the id comes from. The message,
  // outbox and attachment rows and the journal entry all take this one id, which is what ties them
  // together.
  if (auto envelope = records::parse_message_envelope_json(envelope_json)) {
    message_id = envelope->message_id;
  } else {
    message_id = core::new_uuid_v4();
  }
  const std::string now = core::format_rfc3339(clock.wall_now());

  {
    // Immediate takes SQLite's write lock at the start, so a busy database shows up here and not
    // halfway through the inserts.
    HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
    HALVO_TRY(insert_outbound_row(storage, storage_key,
                                  {message_id, chat_id, sender_public_key, recipient_public_key,
                                   text, quote, "pending", now}));
    // The row starts with no retries and no retry time. Its status 'pending' is one of the three
    // that message_reads.cpp counts as a waiting delivery, so lists show a delivery state for this
    // message from now on.
    HALVO_TRY(storage.execute(
        "INSERT INTO outbox(id, message_id, chat_id, recipient_public_key, envelope_json, status, "
        "retry_count, next_retry_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
        "'pending', 0, NULL, ?6, ?6)",
        {core::new_uuid_v4(), message_id, chat_id, recipient_public_key, envelope_json, now}));
    HALVO_TRY(insert_attachment_row(storage, storage_key, attachment_row_id, message_id, attachment,
                                    rel_path, now));
    if (recipient_public_key) {
      // The payload is built from the plain text, quote and manifest as passed in, not from the
      // sealed column values.
      const std::string payload =
          message_journal_payload(*recipient_public_key, now, message_id, quote, text, attachment);
      HALVO_TRY(
          append_journal(storage, storage_key, *recipient_public_key, message_id, payload, clock));
    }
    HALVO_TRY(tx.commit());
  }
  // This must follow the commit: a failed commit returns above with the guard still armed. If the
  // read below fails, the caller gets an error although the message is stored and its blob stays.
  blob.keep();
  return get_message_view(storage, storage_key, message_id);
}

core::Result<MessageView> insert_self_attachment_note(
    Storage& storage, const fs::path& profile_dir, core::ByteView storage_key,
    std::string_view chat_id, std::string_view own_public_key, std::string_view text,
    const records::AttachmentManifestWire& attachment, const AttachmentSource& source,
    const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto rel_path, write_blob_for_new_transfer(storage, profile_dir, storage_key,
                                                              attachment.transfer_id, source));
  BlobGuard blob(profile_dir / kAttachmentsFolder / attachment.transfer_id);

  const std::string row_id = core::new_uuid_v4();
  const std::string message_id = core::new_uuid_v4();
  const std::string attachment_row_id = core::new_uuid_v4();
  const std::string now = core::format_rfc3339(clock.wall_now());
  // Sealing before the transaction begins means a failure here returns without having taken the
  // write lock; the guard still removes the blob.
  HALVO_TRY_ASSIGN(auto body, crypto::encrypt_field(storage_key, text));
  {
    HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
    // The own key ?4 is both sender and recipient, and ?9 fills the created, sent, delivered and
    // received times. display_at has its own parameter because display_after_newest computes it
    // from the chat.
    HALVO_TRY(storage.execute(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, recipient_public_key, "
        "direction, encrypted_body, status, protocol_version, envelope_version, "
        "crypto_suite_version, created_at, sent_at, delivered_at, received_at, display_at) "
        "VALUES (?1, ?2, ?3, ?4, ?4, 'outbound', ?5, 'read', ?6, ?7, ?8, ?9, ?9, ?9, ?9, ?10)",
        {row_id, message_id, chat_id, own_public_key, body, kMessageProtocolVersion,
         kMessageEnvelopeVersion, kMessageCryptoSuite, now,
         display_after_newest(storage, chat_id, now, now)}));
    HALVO_TRY(insert_attachment_row(storage, storage_key, attachment_row_id, message_id, attachment,
                                    rel_path, now));
    HALVO_TRY(storage.execute("UPDATE chats SET updated_at = ?1 WHERE id = ?2", {now, chat_id}));
    const std::string payload =
        message_journal_payload(own_public_key, now, message_id, std::nullopt, text, attachment);
    HALVO_TRY(append_journal(storage, storage_key, own_public_key, message_id, payload, clock));
    HALVO_TRY(tx.commit());
  }
  blob.keep();
  return get_message_view(storage, storage_key, message_id);
}

core::Result<MessageView> insert_interrupted_upload_message(
    Storage& storage, core::ByteView storage_key, std::string_view sender_public_key,
    const std::optional<std::string>& recipient_public_key, const InterruptedUpload& upload,
    const core::Clock& clock) {
  const std::string message_id = core::new_uuid_v4();
  const std::string now = core::format_rfc3339(clock.wall_now());
  // The replacement is made before attachment_media_kind sees the type, so the stored type and
  // kind agree.
  const std::string mime = upload.mime_type.empty() ? "application/octet-stream" : upload.mime_type;
  // A negative size is stored as 0, so -1 gives size_bytes and total_bytes of 0.
  const std::int64_t size = upload.size_bytes < 0 ? 0 : upload.size_bytes;
  HALVO_TRY_ASSIGN(auto name, crypto::encrypt_field(storage_key, upload.file_name));
  // No file key was ever made for the content: the row holds an empty one, sealed like any.
  HALVO_TRY_ASSIGN(auto file_key, crypto::encrypt_field(storage_key, ""));
  {
    HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
    HALVO_TRY(
        insert_outbound_row(storage, storage_key,
                            {message_id, upload.chat_id, sender_public_key, recipient_public_key,
                             upload.caption, upload.quote, "failed", now}));
    // The row gets a transfer id of its own, under which no blob is written, and a NULL path. An
    // upload of 5000 bytes is stored with a total of 5000 and 0 transferred, whatever part had
    // arrived, with an empty hash and no chunks.
    HALVO_TRY(storage.execute(
        "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
        "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
        "file_key_b64_encrypted, chunk_size, chunk_count, status, bytes_transferred, total_bytes, "
        "local_rel_path, terminal_reason, created_at, updated_at) VALUES (?1, ?2, ?3, "
        "'outbound', ?4, ?5, ?6, ?7, '', ?8, 0, 0, 'failed', 0, ?7, NULL, ?9, ?10, ?10)",
        {core::new_uuid_v4(), message_id, core::new_uuid_v4(), name, mime,
         attachment_media_kind(mime), size, file_key, kUploadInterrupted, now}));
    // The chat's time moves in the same transaction, so it never points to a message that was
    // rolled back.
    HALVO_TRY(
        storage.execute("UPDATE chats SET updated_at = ?1 WHERE id = ?2", {now, upload.chat_id}));
    HALVO_TRY(tx.commit());
  }
  return get_message_view(storage, storage_key, message_id);
}

}  // namespace halvo::storage
