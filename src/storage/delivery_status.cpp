/*
 * Turns delivery outcomes into updates of two tables: messages holds the status shown for a
 * message, and outbox holds one row per envelope still to be handled. The enum and its text form
 * meet in one pair of functions, and the status text they produce is what the SQL writes. Queueing
 * and retrying set outbox rows back to pending, while recording an outcome or giving up moves both
 * tables together inside a transaction. Each writer takes one time text and uses it for all the
 * rows it stamps.
 */
#include "storage/delivery_status.h"

#include "core/time.h"
#include "core/uuid.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

std::string now_text(const core::Clock& clock) {
  return core::format_rfc3339(clock.wall_now());
}

}  // namespace

// These words are stored in the status columns and matched literally by the SQL below, so changing
// one also means changing the queries and the rows already stored.
std::string_view delivery_status_text(DeliveryStatus status) noexcept {
  switch (status) {
    case DeliveryStatus::Pending:
      return "pending";
    case DeliveryStatus::Sent:
      return "sent";
    case DeliveryStatus::Delivered:
      return "delivered";
    case DeliveryStatus::Read:
      return "read";
    case DeliveryStatus::Failed:
      return "failed";
  }
  // Reached for a value outside the enumerators, since the switch has no default.
  return "pending";
}

// Compares against delivery_status_text, so both directions share one spelling. A new enumerator
// must be added to this list too, or its text parses to none. The match is exact: "Sent" and the
// outbox word "mailbox_wait" both give none.
std::optional<DeliveryStatus> parse_delivery_status(std::string_view text) noexcept {
  for (const auto status :
       {DeliveryStatus::Pending, DeliveryStatus::Sent, DeliveryStatus::Delivered,
        DeliveryStatus::Read, DeliveryStatus::Failed}) {
    if (delivery_status_text(status) == text) {
      return status;
    }
  }
  return std::nullopt;
}

core::Result<void> enqueue_outbox_row(Storage& storage, std::string_view chat_id,
                                      const std::optional<std::string>& recipient_public_key,
                                      std::string_view message_id, std::string_view envelope_json,
                                      const core::Clock& clock) {
  return enqueue_outbox_row_at(storage, chat_id, recipient_public_key, message_id, envelope_json,
                               now_text(clock));
}

core::Result<void> enqueue_outbox_row_at(Storage& storage, std::string_view chat_id,
                                         const std::optional<std::string>& recipient_public_key,
                                         std::string_view message_id,
                                         std::string_view envelope_json, std::string_view now) {
  HALVO_TRY(storage.execute(
      "INSERT INTO outbox(id, message_id, chat_id, recipient_public_key, envelope_json, status, "
      "retry_count, next_retry_at, created_at, updated_at, active_delivery_path) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'pending', 0, NULL, ?6, ?6, NULL)",
      {core::new_uuid_v4(), message_id, chat_id, recipient_public_key, envelope_json, now}));
  // Wakes the deferred rows of the whole chat, whatever their recipient; rows in other states keep
  // their status and retry time.
  HALVO_TRY(
      storage.execute("UPDATE outbox SET status = 'pending', next_retry_at = NULL, "
                      "updated_at = ?1 WHERE chat_id = ?2 AND status = 'deferred'",
                      {now, chat_id}));
  return {};
}

core::Result<void> retry_failed_message(Storage& storage, std::string_view message_id,
                                        const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto changed,
                   storage.execute("UPDATE outbox SET status = 'pending', next_retry_at = NULL, "
                                   "updated_at = ?1 WHERE message_id = ?2",
                                   {now_text(clock), message_id}));
  // The update above has no status filter, so zero changed rows means the message has no outbox
  // row at all. Returning here leaves the message's own status untouched.
  if (changed == 0) {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  HALVO_TRY(storage.execute(
      "UPDATE messages SET status = 'pending' WHERE message_id = ?1 AND status = 'failed'",
      {message_id}));
  return {};
}

core::Result<void> update_delivery_status(Storage& storage, std::string_view message_id,
                                          DeliveryStatus status, const core::Clock& clock) {
  const auto now = now_text(clock);
  const bool sent = status == DeliveryStatus::Sent || status == DeliveryStatus::Delivered;
  const bool delivered = status == DeliveryStatus::Delivered;
  // An unset time is bound as NULL, and COALESCE then keeps what the column holds. Delivered fills
  // both times, so a message that skipped "sent" still gets a sent_at; Pending, Read and Failed
  // fill neither.
  const std::optional<std::string> sent_at = sent ? std::optional(now) : std::nullopt;
  const std::optional<std::string> delivered_at = delivered ? std::optional(now) : std::nullopt;
  const auto text = delivery_status_text(status);
  // Both rows in one commit: the message and its outbox rows never show different outcomes, and
  // a status change costs one write-ahead log commit, not two.
  HALVO_TRY_ASSIGN(auto tx, storage.begin());
  HALVO_TRY(
      storage.execute("UPDATE messages SET status = ?1, sent_at = COALESCE(sent_at, ?2), "
                      "delivered_at = COALESCE(delivered_at, ?3) WHERE message_id = ?4 AND "
                      "status NOT IN ('read', 'delivered', 'failed')",
                      {text, sent_at, delivered_at, message_id}));
  HALVO_TRY(
      storage.execute("UPDATE outbox SET status = ?1, updated_at = ?2 WHERE message_id = ?3 AND "
                      "status NOT IN ('delivered', 'failed')",
                      {text, now, message_id}));
  return tx.commit();
}

// The three open states are repeated in each query and must stay the same set, or the returned
// pairs would not match the rows that were failed. A message with two open rows is returned twice.
// Deferred rows are left alone.
core::Result<std::vector<std::pair<std::string, std::string>>> fail_all_pending_outbox(
    Storage& storage, const core::Clock& clock) {
  using Pair = std::pair<std::string, std::string>;
  const auto now = now_text(clock);
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  // Collected first, because after the updates below these rows can no longer be told from rows
  // that had failed earlier.
  HALVO_TRY_ASSIGN(auto failed,
                   detail::query_rows(
                       storage,
                       "SELECT message_id, chat_id FROM outbox WHERE status IN ('pending', 'sent', "
                       "'mailbox_wait')",
                       {}, [](const Statement& row) -> core::Result<Pair> {
                         HALVO_TRY_ASSIGN(auto message_id, row.column_text(0));
                         HALVO_TRY_ASSIGN(auto chat_id, row.column_text(1));
                         return Pair{std::move(message_id), std::move(chat_id)};
                       }));
  // Must run before the outbox update: the subquery finds the messages through rows that are still
  // open.
  HALVO_TRY(storage.execute(
      "UPDATE messages SET status = 'failed' WHERE message_id IN (SELECT message_id FROM outbox "
      "WHERE status IN ('pending', 'sent', 'mailbox_wait'))"));
  HALVO_TRY(storage.execute(
      "UPDATE outbox SET status = 'failed', next_retry_at = NULL, updated_at = ?1 WHERE status "
      "IN ('pending', 'sent', 'mailbox_wait')",
      {now}));
  // Also removes orphaned rows that failed before this call, which are not in the returned list.
  HALVO_TRY(storage.execute(
      "DELETE FROM outbox WHERE status = 'failed' AND message_id NOT IN (SELECT message_id FROM "
      "messages)"));
  HALVO_TRY(tx.commit());
  return failed;
}

core::Result<std::int64_t> count_failed_outbox(Storage& storage) {
  return detail::query_count(storage, "SELECT COUNT(*) FROM outbox WHERE status = 'failed'", {});
}

core::Result<std::int64_t> count_pending_outbox(Storage& storage) {
  return detail::query_count(
      storage, "SELECT COUNT(*) FROM outbox WHERE status IN ('pending', 'mailbox_wait')", {});
}

}  // namespace halvo::storage
