/*
 * Writes messages from canonical events back into the message tables, one function for the user's
 * own messages and one for a contact's. Both find the chat and encrypt the text and quote first,
 * then insert the message and its attachment manifest in one transaction. Both return false, with
 * no message written, when the event has no chat to go to. Only the outbound path also appends to
 * the sync journal.
 */
#include "storage/restored_messages.h"

#include <string>

#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/storage_crypto.h"
#include "storage/chats.h"
#include "storage/contacts.h"
#include "storage/detail/query.h"
#include "storage/messages.h"
#include "storage/sync_journal.h"
#include "storage/sync_journal_atomic.h"

namespace halvo::storage {

namespace {

const core::Logger kLog{"halvo::storage"};

// The unblocked contact with the key, if any.
core::Result<std::optional<std::string>> unblocked_contact_id(Storage& storage,
                                                              std::string_view public_key) {
  // A blocked contact gives the same empty result as an unknown key, so callers cannot tell the
  // two apart and skip the message in both cases.
  return detail::query_first_text(
      storage, "SELECT id FROM contacts WHERE public_key = ?1 AND trust_status != 'blocked'",
      {public_key});
}

// The contact's direct chat, made when missing (in a transaction of its own, before the
// message's: an empty chat left by a failed insert is harmless and reused next time).
core::Result<std::string> contact_chat(Storage& storage, core::ByteView storage_key,
                                       std::string_view contact_id, const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto existing, direct_chat_id_by_contact(storage, contact_id));
  if (existing) {
    return std::move(*existing);
  }
  HALVO_TRY_ASSIGN(auto chat, ensure_direct_chat(storage, storage_key, contact_id, clock));
  return std::move(chat.id);
}

// The three quote columns of a message row; they are all absent when the event quotes nothing.
struct QuoteColumns {
  std::optional<std::string> message_id;
  std::optional<std::string> excerpt;
  std::optional<std::string> author;
};

core::Result<QuoteColumns> quote_columns(core::ByteView storage_key,
                                         const records::CanonicalMessageEvent& event) {
  if (!event.quote) {
    return QuoteColumns{};
  }
  // Only the excerpt is message content and is encrypted; the quoted message's id and author key
  // are stored as they are.
  HALVO_TRY_ASSIGN(auto excerpt, crypto::encrypt_field(storage_key, event.quote->excerpt));
  return QuoteColumns{event.quote->message_id, std::move(excerpt), event.quote->author_public_key};
}

// The manifest of an attachment whose file is not on this device.
core::Result<void> insert_manifest_row(Storage& storage, core::ByteView storage_key,
                                       std::string_view message_id, std::string_view direction,
                                       const records::CanonicalAttachment& attachment,
                                       std::string_view at) {
  HALVO_TRY_ASSIGN(auto name, crypto::encrypt_field(storage_key, attachment.file_name));
  HALVO_TRY_ASSIGN(auto file_key, crypto::encrypt_field(storage_key, attachment.file_key_b64));
  // Runs inside the caller's transaction, so message and manifest are committed together.
  // message_id is the event's id, not the random id of the messages row. ?8 fills both size_bytes
  // and total_bytes: a 1000-byte file starts as 'pending' with 0 of 1000 bytes transferred and no
  // local path. ?13 gives both timestamps.
  HALVO_TRY(storage.execute(
      "INSERT OR IGNORE INTO message_attachments(id, message_id, transfer_id, direction, "
      "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, file_key_b64_encrypted, "
      "chunk_size, chunk_count, status, bytes_transferred, total_bytes, local_rel_path, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
      "'pending', 0, ?8, NULL, ?13, ?13)",
      {core::new_uuid_v4(), message_id, attachment.transfer_id, direction, name,
       attachment.mime_type, attachment.media_kind, attachment.size_bytes, attachment.sha256_b64,
       file_key, attachment.chunk_size, attachment.chunk_count, at}));
  return {};
}

}  // namespace

// True means that a chat was found and the transaction committed, not that a new row was added: a
// message ignored by the insert also gives true. `status` overrides the default when the caller
// passes one.
core::Result<bool> apply_synced_outbound_message(Storage& storage, core::ByteView storage_key,
                                                 std::string_view own_public_key,
                                                 const records::CanonicalMessageEvent& event,
                                                 std::optional<std::string_view> status,
                                                 const core::Clock& clock) {
  std::string default_status = "sent";
  std::optional<std::string> chat_id;
  // A conversation with the user's own key is looked up through chat membership, so it needs no
  // contact row. Without such a chat the code falls through to the contact lookup like any other
  // key.
  if (event.conversation_key == own_public_key) {
    HALVO_TRY_ASSIGN(chat_id, detail::query_first_text(
                                  storage,
                                  "SELECT c.id FROM chats c JOIN chat_members m ON m.chat_id = "
                                  "c.id WHERE c.chat_type = 'direct' AND m.public_key = ?1 LIMIT 1",
                                  {own_public_key}));
    if (chat_id) {
      // There is no other side to wait for, so the default is "read"; a message to a contact
      // defaults to "sent". A passed status of "delivered" would replace either.
      default_status = "read";
    }
  }
  HALVO_TRY_ASSIGN(auto contact_id, unblocked_contact_id(storage, event.conversation_key));
  if (!chat_id && !contact_id) {
    return false;
  }
  // The check above guarantees a contact_id whenever chat_id is still empty, so the dereference is
  // valid.
  if (!chat_id) {
    HALVO_TRY_ASSIGN(chat_id, contact_chat(storage, storage_key, *contact_id, clock));
  }
  // Encryption comes before the transaction begins, so a failure here returns with no transaction
  // open.
  HALVO_TRY_ASSIGN(auto quote, quote_columns(storage_key, event));
  HALVO_TRY_ASSIGN(auto body, crypto::encrypt_field(storage_key, event.text));
  const std::string stored_status = status ? std::string(*status) : default_status;

  HALVO_TRY_ASSIGN(auto tx, AtomicWrite::begin(storage, "synced_outbound_message"));
  // The row id is new on every call, so a replayed message can be recognised only by a uniqueness
  // rule on other columns. When the insert is ignored, the existing row keeps its status and
  // times. ?11 sets both created_at and display_at, so the message is shown at the time it was
  // written.
  HALVO_TRY(storage.execute(
      "INSERT OR IGNORE INTO messages(id, message_id, chat_id, sender_public_key, "
      "recipient_public_key, direction, encrypted_body, status, protocol_version, "
      "envelope_version, crypto_suite_version, created_at, display_at, quoted_message_id, "
      "quoted_excerpt_encrypted, quoted_author_public_key) VALUES (?1, ?2, ?3, ?4, ?5, "
      "'outbound', ?6, ?7, ?8, ?9, ?10, ?11, ?11, ?12, ?13, ?14)",
      {core::new_uuid_v4(), event.message_id, *chat_id, own_public_key, event.conversation_key,
       body, stored_status, kMessageProtocolVersion, kMessageEnvelopeVersion, kMessageCryptoSuite,
       event.created_at, quote.message_id, quote.excerpt, quote.author}));
  if (event.attachment) {
    HALVO_TRY(insert_manifest_row(storage, storage_key, event.message_id, "outbound",
                                  *event.attachment, event.created_at));
  }
  // The journal entry is best effort: an event that does not serialize is skipped without a log
  // line, and a failed append is only logged. Neither stops the commit below, so the message is
  // kept either way.
  if (auto payload = event.serialize()) {
    auto appended =
        sync_journal_append(storage, storage_key, event.conversation_key, SyncEventKind::MessageOut,
                            event.message_id, *payload, clock);
    if (!appended) {
      core::log_warn(kLog, "sync journal replay append failed",
                     {{"err", appended.error()}, {"message_id", event.message_id}});
    }
  }
  // Each HALVO_TRY after begin returns before this line on failure, so the commit is reached only
  // when the message and manifest statements succeeded.
  HALVO_TRY(tx.commit());
  return true;
}

// The sender is contact_public_key as passed by the caller; the event's conversation_key is not
// consulted. As in the outbound function, true does not prove that a new row was added.
core::Result<bool> apply_restored_inbound_message(Storage& storage, core::ByteView storage_key,
                                                  std::string_view own_public_key,
                                                  std::string_view contact_public_key,
                                                  const records::CanonicalMessageEvent& event,
                                                  const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto contact_id, unblocked_contact_id(storage, contact_public_key));
  if (!contact_id) {
    return false;
  }
  HALVO_TRY_ASSIGN(auto chat_id, contact_chat(storage, storage_key, *contact_id, clock));
  HALVO_TRY_ASSIGN(auto quote, quote_columns(storage_key, event));
  HALVO_TRY_ASSIGN(auto body, crypto::encrypt_field(storage_key, event.text));
  // The receipt time is this device's clock at the moment of restoring, while created_at stays the
  // event's own. A message written on Monday and restored on Friday has Monday as created_at and
  // Friday as received_at.
  const std::string received_at = core::format_rfc3339(clock.wall_now());
  // Worked out before the insert, from the chat and both times, so a new message's own row is not
  // yet in the chat at this point.
  const std::string display_at =
      next_outbound_display_at(storage, chat_id, event.created_at, received_at);

  HALVO_TRY_ASSIGN(auto tx, AtomicWrite::begin(storage, "restored_inbound_message"));
  HALVO_TRY(storage.execute(
      "INSERT OR IGNORE INTO messages(id, message_id, chat_id, sender_public_key, "
      "recipient_public_key, direction, encrypted_body, status, protocol_version, "
      "envelope_version, crypto_suite_version, created_at, received_at, display_at, "
      "quoted_message_id, quoted_excerpt_encrypted, quoted_author_public_key) VALUES (?1, ?2, "
      "?3, ?4, ?5, 'inbound', ?6, 'delivered', ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
      {core::new_uuid_v4(), event.message_id, chat_id, contact_public_key, own_public_key, body,
       kMessageProtocolVersion, kMessageEnvelopeVersion, kMessageCryptoSuite, event.created_at,
       received_at, display_at, quote.message_id, quote.excerpt, quote.author}));
  if (event.attachment) {
    // The manifest is dated with the receipt time, where the outbound path uses the event's
    // created_at.
    HALVO_TRY(insert_manifest_row(storage, storage_key, event.message_id, "inbound",
                                  *event.attachment, received_at));
  }
  HALVO_TRY(tx.commit());
  return true;
}

}  // namespace halvo::storage
