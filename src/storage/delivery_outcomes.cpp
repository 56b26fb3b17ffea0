/*
 * Records the outcome of sent messages as SQL updates: read receipts, delivery acknowledgements
 * and attachment transfers that start over. An acknowledgement runs in its own immediate
 * transaction, where the chunk progress of the attachment decides whether the outbox row is
 * finished or queued again. Read receipts and restarts begin no transaction, so their two
 * statements take effect together only if the caller already holds one. The acknowledgement, by
 * contrast, must be called outside a transaction, because SQLite refuses a nested BEGIN.
 */
#include "storage/delivery_outcomes.h"

#include <fmt/format.h>

#include "core/time.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

// Who a message was sent to: its recipient key, or an active device of that account.
constexpr std::string_view kSentToSender =
    "(recipient_public_key = ?1 OR EXISTS (SELECT 1 FROM account_devices d WHERE "
    "d.account_id = messages.recipient_public_key AND d.device_signing_public_key = ?1 AND "
    "d.status = 'active'))";

// An SQL comparison yields 1, 0 or, with a NULL operand, NULL, which is why the column is read as
// optional.
core::Result<bool> query_bool(Storage& storage, std::string_view sql,
                              std::initializer_list<SqlParam> params) {
  HALVO_TRY_ASSIGN(auto cell,
                   detail::query_optional_row(storage, sql, params, [](const Statement& row) {
                     return row.column_optional_int(0);
                   }));
  // No row and a NULL cell both read as false.
  return cell && cell->value_or(0) != 0;
}

// Builds a numbered parameter list: count 3 and first 2 give "?2,?3,?4". Explicit numbers let ?1
// appear several times in the same statement and still be bound once.
std::string placeholders(std::size_t count, int first) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += fmt::format("{}?{}", i == 0 ? "" : ",", first + static_cast<int>(i));
  }
  return out;
}

}  // namespace

// Returns only the ids this call moves to 'read', so repeating a receipt gives an empty list. An
// id listed twice in the input still matches its row once.
core::Result<std::vector<std::string>> apply_read_receipt(Storage& storage,
                                                          std::string_view sender_public_key,
                                                          std::span<const std::string> message_ids,
                                                          const core::Clock& clock) {
  std::vector<std::string> selected;
  if (message_ids.empty()) {
    return selected;
  }
  const std::string condition = fmt::format(
      "direction = 'outbound' AND status IN ('sent', 'delivered') AND {} AND message_id IN ({})",
      kSentToSender, placeholders(message_ids.size(), 2));
  {
    // The text changes with the number of ids, so it is prepared outside the statement cache,
    // where each length would take a slot. The enclosing block finalises the SELECT before the
    // UPDATE is prepared.
    HALVO_TRY_ASSIGN(auto statement, storage.prepare(fmt::format(
                                         "SELECT message_id FROM messages WHERE {}", condition)));
    HALVO_TRY(statement.bind(1, sender_public_key));
    for (std::size_t i = 0; i < message_ids.size(); ++i) {
      HALVO_TRY(statement.bind(static_cast<int>(i) + 2, message_ids[i]));
    }
    HALVO_TRY_ASSIGN(auto rows, detail::collect_rows(statement, [](const Statement& row) {
                       return row.column_text(0);
                     }));
    selected = std::move(rows);
  }
  if (selected.empty()) {
    return selected;
  }
  // The time comes after the ids: with three ids, ?1 is the sender, ?2 to ?4 are the ids and ?5 is
  // read_at. Repeating the status filter keeps a row that has since left 'sent' or 'delivered'
  // untouched.
  HALVO_TRY_ASSIGN(
      auto statement,
      storage.prepare(fmt::format(
          "UPDATE messages SET status = 'read', read_at = ?{} WHERE direction = 'outbound' AND "
          "status IN ('sent', 'delivered') AND {} AND message_id IN ({})",
          selected.size() + 2, kSentToSender, placeholders(selected.size(), 2))));
  HALVO_TRY(statement.bind(1, sender_public_key));
  for (std::size_t i = 0; i < selected.size(); ++i) {
    HALVO_TRY(statement.bind(static_cast<int>(i) + 2, selected[i]));
  }
  const std::string now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY(statement.bind(static_cast<int>(selected.size()) + 2, now));
  HALVO_TRY(statement.run());
  return selected;
}

// False once everything is acknowledged (10 of 10 chunks), and also when the transfer is paused,
// ended or not accepted, since then no row matches.
core::Result<bool> outbound_transfer_needs_chunks(Storage& storage, std::string_view message_id) {
  return query_bool(
      storage,
      "SELECT chunks_acked < chunk_count FROM message_attachments WHERE message_id = ?1 AND "
      "direction = 'outbound' AND status = 'available' AND receiver_decision = 'accepted' AND "
      "terminal_reason IS NULL AND sender_paused = 0 AND receiver_paused = 0 LIMIT 1",
      {message_id});
}

// Also requires the message itself to be delivered or read. EXISTS makes this true if any
// attachment of the message qualifies, not just the first row found.
core::Result<bool> delivered_message_needs_chunks(Storage& storage, std::string_view message_id) {
  return query_bool(
      storage,
      "SELECT EXISTS (SELECT 1 FROM messages JOIN message_attachments ON "
      "message_attachments.message_id = messages.message_id WHERE messages.message_id = ?1 AND "
      "messages.status IN ('delivered', 'read') AND message_attachments.direction = 'outbound' "
      "AND message_attachments.status = 'available' AND "
      "message_attachments.receiver_decision = 'accepted' AND "
      "message_attachments.sender_paused = 0 AND message_attachments.receiver_paused = 0 AND "
      "message_attachments.chunks_acked < message_attachments.chunk_count)",
      {message_id});
}

// True means chunks are still to be sent and the outbox row stays pending. False covers both a
// finished delivery and an acknowledgement from a key the message was not addressed to.
core::Result<bool> mark_outbox_delivered(Storage& storage, std::string_view message_id,
                                         std::string_view recipient_public_key,
                                         const core::Clock& clock) {
  const std::string now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  // Either table is enough, so an acknowledgement still counts when the outbox no longer has the
  // row.
  HALVO_TRY_ASSIGN(
      auto addressed,
      query_bool(
          storage,
          "SELECT EXISTS (SELECT 1 FROM outbox WHERE message_id = ?1 AND recipient_public_key = "
          "?2) "
          "OR EXISTS (SELECT 1 FROM messages WHERE message_id = ?1 AND recipient_public_key = ?2)",
          {message_id, recipient_public_key}));
  // Returning here, or on any error below, destroys the guard and rolls back.
  if (!addressed) {
    return false;
  }
  // A late acknowledgement never turns 'read' back into 'delivered', and COALESCE keeps the first
  // timestamps. A message with no sent_at gets the same time in both columns.
  HALVO_TRY(storage.execute(
      "UPDATE messages SET status = CASE WHEN status = 'read' THEN status ELSE 'delivered' END, "
      "sent_at = COALESCE(sent_at, ?2), delivered_at = COALESCE(delivered_at, ?2) "
      "WHERE message_id = ?1",
      {message_id, now}));
  HALVO_TRY_ASSIGN(auto needs, outbound_transfer_needs_chunks(storage, message_id));
  // Setting next_retry_at to the current time leaves no retry delay for the remaining chunks.
  if (needs) {
    HALVO_TRY(
        storage.execute("UPDATE outbox SET status = 'pending', next_retry_at = ?2, updated_at = ?2 "
                        "WHERE message_id = ?1 AND recipient_public_key = ?3",
                        {message_id, now, recipient_public_key}));
  } else {
    HALVO_TRY(storage.execute(
        "UPDATE outbox SET status = 'delivered', updated_at = ?2 WHERE message_id = ?1 AND "
        "recipient_public_key = ?3",
        {message_id, now, recipient_public_key}));
    // Device attempts are removed for the whole message, whereas the outbox update above is
    // limited to one recipient.
    HALVO_TRY(
        storage.execute("DELETE FROM outbox_device_attempts WHERE message_id = ?1", {message_id}));
  }
  HALVO_TRY(tx.commit());
  return needs;
}

core::Result<void> restart_outbound_attachment(Storage& storage, std::string_view message_id,
                                               const core::Clock& clock) {
  const std::string now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY_ASSIGN(
      auto changed,
      storage.execute(
          "UPDATE message_attachments SET chunks_acked = 0, bytes_transferred = 0, updated_at = ?1 "
          "WHERE message_id = ?2 AND direction = 'outbound' AND status != 'deleted'",
          {now, message_id}));
  // SQLite counts matched rows even if their values stay the same, so restarting an attachment
  // already at zero chunks succeeds. Zero means no outbound attachment exists or it is 'deleted'.
  if (changed == 0) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  // Requeues the message for every recipient; matching no outbox row is not an error.
  HALVO_TRY(
      storage.execute("UPDATE outbox SET status = 'pending', next_retry_at = ?1, updated_at = ?1 "
                      "WHERE message_id = ?2",
                      {now, message_id}));
  return {};
}

}  // namespace halvo::storage
