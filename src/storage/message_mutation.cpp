/*
 * Applies an author's edit or deletion to a stored message and returns the resulting view. The
 * target is looked up first, then the actor and direction are checked, then the deleted mark, and
 * only after that is anything written. An edit is one statement, while a deletion touches two
 * tables and runs as one atomic unit.
 */
#include "storage/message_mutation.h"

#include "core/time.h"
#include "crypto/storage_crypto.h"
#include "storage/message_edits.h"
#include "storage/messages.h"
#include "storage/sync_journal_atomic.h"

namespace halvo::storage {

MessageView placeholder_message_view(std::string_view message_id, const core::Clock& clock) {
  const std::string now = core::format_rfc3339(clock.wall_now());
  MessageView view;
  view.message_id = std::string(message_id);
  view.direction = "inbound";
  view.status = "delivered";
  view.protocol_version = std::string(kMessageProtocolVersion);
  view.envelope_version = kMessageEnvelopeVersion;
  view.crypto_suite_version = std::string(kMessageCryptoSuite);
  view.created_at = now;
  view.display_at = now;
  view.received_at = now;
  // With this set the view counts as deleted, which accounts for its empty text. The ids of the
  // chat and sender stay at their defaults too.
  view.deleted_at = now;
  return view;
}

core::Result<MessageView> apply_message_mutation(Storage& storage, core::ByteView storage_key,
                                                 std::string_view actor_public_key,
                                                 std::string_view expected_direction,
                                                 const MessageMutationRequest& mutation,
                                                 const core::Clock& clock) {
  // The explicit return type makes visit give a reference into the mutation instead of a copy, so
  // target_id is valid as long as the mutation is.
  const std::string& target_id =
      std::visit([](const auto& m) -> const std::string& { return m.target_message_id; }, mutation);
  const std::string now = core::format_rfc3339(clock.wall_now());
  auto target = message_mutation_target(storage, target_id);
  if (!target) {
    return placeholder_message_view(target_id, clock);
  }
  // This stands before the deleted test, so a wrong actor is refused even when the message is
  // already deleted.
  if (target->direction != expected_direction || target->sender_public_key != actor_public_key) {
    return core::fail(core::AppErrorKind::MessagePermissionDenied);
  }
  // A deleted target falls through to the read below and reports success. Repeating a deletion
  // therefore keeps the first deletion time.
  if (!target->deleted_at) {
    if (const auto* edit = std::get_if<MutationEdit>(&mutation)) {
      HALVO_TRY_ASSIGN(auto body, crypto::encrypt_field(storage_key, edit->new_text));
      HALVO_TRY(storage.execute(
          "UPDATE messages SET encrypted_body = ?1, edited_at = ?2 WHERE message_id = ?3",
          {body, now, target_id}));
    } else {
      // The body column receives a sealed empty text, not a bare empty string, and it is sealed
      // before the unit opens.
      HALVO_TRY_ASSIGN(auto body, crypto::encrypt_field(storage_key, ""));
      HALVO_TRY_ASSIGN(auto unit, AtomicWrite::begin(storage, "apply_message_mutation"));
      HALVO_TRY(storage.execute(
          "UPDATE messages SET encrypted_body = ?1, deleted_at = ?2, quoted_message_id = NULL, "
          "quoted_excerpt_encrypted = NULL, quoted_author_public_key = NULL "
          "WHERE message_id = ?3",
          {body, now, target_id}));
      HALVO_TRY(storage.execute("DELETE FROM outbox WHERE message_id = ?1", {target_id}));
      HALVO_TRY(unit.commit());
    }
  }
  return get_message_view(storage, storage_key, target_id);
}

}  // namespace halvo::storage
