/*
 * Edits an own message or turns it into a tombstone. Both operations load the row through
 * message_mutation_target, check the sender key, write the sealed body and return the message as
 * read back by get_message_view. An edit is a single update, while a deletion spans several tables
 * and so runs in its own transaction, with file removal after it.
 */
#include "storage/message_edits.h"

#include "core/time.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_layout.h"
#include "storage/detail/query.h"

namespace halvo::storage {

// Opens no transaction of its own, so tombstone_message can call it inside the one it holds and
// judge the same state it then changes.
core::Result<MutationTarget> message_mutation_target(Storage& storage,
                                                     std::string_view message_id) {
  HALVO_TRY_ASSIGN(auto rows,
                   detail::query_rows(
                       storage,
                       "SELECT chat_id, sender_public_key, direction, created_at, deleted_at FROM "
                       "messages WHERE message_id = ?1",
                       {message_id}, [](const Statement& row) -> core::Result<MutationTarget> {
                         HALVO_TRY_ASSIGN(auto chat_id, row.column_text(0));
                         HALVO_TRY_ASSIGN(auto sender, row.column_text(1));
                         HALVO_TRY_ASSIGN(auto direction, row.column_text(2));
                         HALVO_TRY_ASSIGN(auto created_at, row.column_text(3));
                         HALVO_TRY_ASSIGN(auto deleted_at, row.column_optional_text(4));
                         return MutationTarget{std::move(chat_id), std::move(sender),
                                               std::move(direction), std::move(created_at),
                                               std::move(deleted_at)};
                       }));
  if (rows.empty()) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  return std::move(rows.front());
}

core::Result<MessageView> edit_message_body(Storage& storage, core::ByteView storage_key,
                                            std::string_view message_id,
                                            std::string_view own_public_key,
                                            std::string_view new_text, const core::Clock& clock) {
  const auto now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY_ASSIGN(auto target, message_mutation_target(storage, message_id));
  // Ownership is tested before deletion, so another sender's deleted message answers
  // MessagePermissionDenied, not MessageMutationLocked.
  if (target.sender_public_key != own_public_key) {
    return core::fail(core::AppErrorKind::MessagePermissionDenied);
  }
  if (target.deleted_at) {
    return core::fail(core::AppErrorKind::MessageMutationLocked);
  }
  // The comparison is strict: an inbound message with the same created_at as the target does not
  // count as a reply, a later one does.
  HALVO_TRY_ASSIGN(auto replies,
                   detail::query_count(storage,
                                       "SELECT COUNT(*) FROM messages WHERE chat_id = "
                                       "?1 AND direction = 'inbound' AND created_at > ?2",
                                       {target.chat_id, target.created_at}));
  if (replies > 0) {
    return core::fail(core::AppErrorKind::MessageMutationLocked);
  }
  // Sealing comes before the update, so a failed seal leaves the stored text and edited_at as they
  // were.
  HALVO_TRY_ASSIGN(auto body, crypto::encrypt_field(storage_key, new_text));
  HALVO_TRY(storage.execute(
      "UPDATE messages SET encrypted_body = ?1, edited_at = ?2 WHERE message_id = ?3",
      {body, now, message_id}));
  return get_message_view(storage, storage_key, message_id);
}

core::Result<MessageView> tombstone_message(Storage& storage, core::ByteView storage_key,
                                            const std::filesystem::path& profile_dir,
                                            std::string_view message_id,
                                            std::string_view own_public_key,
                                            const core::Clock& clock) {
  const auto now = core::format_rfc3339(clock.wall_now());
  // Immediate takes SQLite's write lock at the start, so no other connection can change the row
  // between the checks and the writes.
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  HALVO_TRY_ASSIGN(auto target, message_mutation_target(storage, message_id));
  if (target.sender_public_key != own_public_key) {
    return core::fail(core::AppErrorKind::MessagePermissionDenied);
  }
  // A repeated call keeps the first deletion time but still runs the cleanup below, which then
  // acts on whatever rows are left.
  if (!target.deleted_at) {
    // The empty text is sealed too, so the column holds an encrypted field as it does after an
    // edit.
    HALVO_TRY_ASSIGN(auto empty, crypto::encrypt_field(storage_key, ""));
    HALVO_TRY(storage.execute(
        "UPDATE messages SET encrypted_body = ?1, deleted_at = ?2, quoted_message_id = NULL, "
        "quoted_excerpt_encrypted = NULL, quoted_author_public_key = NULL WHERE message_id = ?3",
        {empty, now, message_id}));
  }
  // A deleted message keeps no content: its attachment goes with it, rows now, files after the
  // commit, as when a chat's history is cleared.
  HALVO_TRY_ASSIGN(auto paths,
                   detail::query_rows(
                       storage,
                       "SELECT local_rel_path FROM message_attachments WHERE message_id = ?1 AND "
                       "local_rel_path IS NOT NULL UNION SELECT attachment_chunks.rel_path FROM "
                       "attachment_chunks JOIN message_attachments ON message_attachments.id = "
                       "attachment_chunks.attachment_id WHERE message_attachments.message_id = ?1",
                       {message_id}, detail::text_at_0));
  // The order matters. The paths had to be read while both tables still had their rows, and chunk
  // rows go first because they are found through message_attachments; with those rows gone, the
  // subquery would match nothing.
  HALVO_TRY(storage.execute(
      "DELETE FROM attachment_chunks WHERE attachment_id IN (SELECT id FROM message_attachments "
      "WHERE message_id = ?1)",
      {message_id}));
  HALVO_TRY(storage.execute("DELETE FROM message_attachments WHERE message_id = ?1", {message_id}));
  // Read after the attachment rows are gone but before the commit, so a failure to build the view
  // returns before the deletion is made final.
  HALVO_TRY_ASSIGN(auto view, get_message_view(storage, storage_key, message_id));
  HALVO_TRY(storage.execute("DELETE FROM outbox WHERE message_id = ?1", {message_id}));
  HALVO_TRY(tx.commit());
  // Files go only once the commit has succeeded. Removing them earlier could leave rows that name
  // missing files if the commit failed.
  remove_attachment_files(profile_dir, paths);
  return view;
}

}  // namespace halvo::storage
