#include "storage/outbox_selection.h"

#include <string>

#include "core/time.h"
#include "storage/detail/query.h"
#include "storage/outbox.h"
#include "storage/route_ranking.h"

namespace halvo::storage {
namespace {

constexpr std::string_view kColumns =
    "outbox.id, outbox.message_id, outbox.chat_id, outbox.recipient_public_key, "
    "outbox.envelope_json, outbox.status, outbox.retry_count, outbox.next_retry_at, "
    "outbox.created_at, outbox.updated_at, outbox.active_delivery_path";

core::Result<OutboxRow> decode_row(const Statement& row) {
  OutboxRow out;
  HALVO_TRY_ASSIGN(out.id, row.column_text(0));
  HALVO_TRY_ASSIGN(out.message_id, row.column_text(1));
  HALVO_TRY_ASSIGN(out.chat_id, row.column_text(2));
  HALVO_TRY_ASSIGN(out.recipient_public_key, row.column_optional_text(3));
  HALVO_TRY_ASSIGN(out.envelope_json, row.column_text(4));
  HALVO_TRY_ASSIGN(out.status, row.column_text(5));
  HALVO_TRY_ASSIGN(out.retry_count, row.column_int(6));
  HALVO_TRY_ASSIGN(out.next_retry_at, row.column_optional_text(7));
  HALVO_TRY_ASSIGN(out.created_at, row.column_text(8));
  HALVO_TRY_ASSIGN(out.updated_at, row.column_text(9));
  HALVO_TRY_ASSIGN(out.active_delivery_path, row.column_optional_text(10));
  return out;
}

// Whole seconds between two stored times; NULL when either is not a time.
#define SECONDS_AFTER_UPDATE(column)     \
  "(CAST(strftime('%s', " column         \
  ") AS INTEGER) - CAST(strftime('%s', " \
  "outbox.updated_at) AS INTEGER))"

// The outbox row's chat has a member contact of peer ?1. Asked per open row: a list of every
// row id of the peer's chats made SQLite index the whole outbox, finished rows and all, on
// each run.
#define IN_PEER_CHAT                                                     \
  "EXISTS (SELECT 1 FROM chat_members JOIN contacts ON contacts.id = "   \
  "chat_members.contact_id WHERE chat_members.chat_id = outbox.chat_id " \
  "AND " HALVO_CONTACT_HAS_PEER_1 ")"

}  // namespace

core::Result<std::vector<OutboxRow>> scheduled_outbox_rows(Storage& storage,
                                                           const core::Clock& clock) {
  // Times compare as their text: the store writes one RFC 3339 form, whose order is time order.
  return detail::query_rows(
      storage,
      std::string("SELECT ") + std::string(kColumns) +
          " FROM outbox WHERE outbox.status IN ('pending', 'sent', 'mailbox_wait') AND "
          "(outbox.next_retry_at IS NULL OR outbox.next_retry_at <= ?1) "
          "ORDER BY outbox.created_at ASC, outbox.id ASC",
      {core::format_rfc3339(clock.wall_now())}, decode_row);
}

core::Result<std::vector<OutboxRow>> peer_wake_outbox_rows(Storage& storage,
                                                           std::string_view peer_id) {
  // A row of a chat is taken once, even when the peer's contact sits in it twice. The status
  // test up front lets the status index skip the finished rows of a long history.
  return detail::query_rows(
      storage,
      std::string("SELECT ") + std::string(kColumns) +
          " FROM outbox WHERE outbox.status IN ('pending', 'sent', 'deferred', 'mailbox_wait') "
          "AND " IN_PEER_CHAT " "
          "AND strftime('%s', outbox.updated_at) IS NOT NULL AND ("
          "(outbox.status IN ('pending', 'sent', 'deferred') AND (outbox.next_retry_at IS NULL "
          "OR " SECONDS_AFTER_UPDATE("outbox.next_retry_at") " < ?2)) OR "
          "(outbox.status = 'mailbox_wait' AND strftime('%s', outbox.next_retry_at) IS NOT NULL "
          "AND " SECONDS_AFTER_UPDATE("outbox.next_retry_at") " <= ?3)) "
          "ORDER BY outbox.created_at ASC, outbox.id ASC",
      {peer_id, kPeerWakeParkedSeconds, kPeerWakeMailboxWaitSeconds}, decode_row);
}

core::Result<std::vector<std::string>> account_peer_ids(Storage& storage,
                                                        std::string_view public_key) {
  return detail::query_rows(
      storage,
      "SELECT peer_id FROM contacts WHERE public_key = ?1 UNION SELECT device_peer_id FROM "
      "account_devices WHERE account_id = ?1 AND status = 'active'",
      {public_key}, [](const Statement& row) { return row.column_text(0); });
}

core::Result<bool> has_failed_device_attempts_of_peer(Storage& storage, std::string_view peer_id) {
  HALVO_TRY_ASSIGN(
      const auto failed,
      detail::query_count(storage,
                          "SELECT EXISTS (SELECT 1 FROM outbox_device_attempts WHERE state = "
                          "'failed' AND device_id IN (SELECT device_id FROM account_devices WHERE "
                          "device_peer_id = ?1))",
                          {peer_id}));
  return failed != 0;
}

core::Result<void> clear_failed_device_attempts_of_peer(Storage& storage,
                                                        std::string_view peer_id) {
  // Read first: a DELETE takes the write lock even when it finds nothing, and every drain a
  // peer's wake starts runs this, beside the sends and delivered marks that write.
  HALVO_TRY_ASSIGN(const bool failed, has_failed_device_attempts_of_peer(storage, peer_id));
  if (!failed) {
    return {};
  }
  HALVO_TRY(storage.execute(
      "DELETE FROM outbox_device_attempts WHERE state = 'failed' AND device_id IN (SELECT "
      "device_id FROM account_devices WHERE device_peer_id = ?1)",
      {peer_id}));
  return {};
}

core::Result<void> clear_device_attempts_of_message(Storage& storage, std::string_view message_id) {
  HALVO_TRY(
      storage.execute("DELETE FROM outbox_device_attempts WHERE message_id = ?1", {message_id}));
  return {};
}

core::Result<bool> park_outbox_row_for_receipt(Storage& storage, std::string_view row_id,
                                               std::chrono::system_clock::time_point next_retry_at,
                                               const core::Clock& clock) {
  HALVO_TRY_ASSIGN(
      const auto rows,
      storage.execute(
          "UPDATE outbox SET next_retry_at = ?1, updated_at = ?2, status = "
          "'mailbox_wait' WHERE id = ?3 AND status IN ('pending', 'sent', "
          "'mailbox_wait')",
          {core::format_rfc3339(next_retry_at), core::format_rfc3339(clock.wall_now()), row_id}));
  return rows > 0;
}

core::Result<std::int64_t> wake_parked_outbox_rows_of_peer(Storage& storage,
                                                           std::string_view peer_id,
                                                           const core::Clock& clock) {
  // Called after every delivered message: the partial index holds only the parked rows, so a
  // burst of fresh pending rows is not walked each time. Its test is repeated here word for word,
  // which is what lets SQLite choose it.
  return storage.execute(
      "UPDATE outbox SET next_retry_at = NULL, updated_at = ?2 WHERE " HALVO_OUTBOX_PARKED_PENDING
      " AND " IN_PEER_CHAT,
      {peer_id, core::format_rfc3339(clock.wall_now())});
}

core::Result<std::int64_t> end_outbox_waits_on_network_change(Storage& storage,
                                                              const core::Clock& clock) {
  // The short waits first: a parked row made due below would count there again.
  HALVO_TRY_ASSIGN(const std::int64_t short_waits, expedite_short_outbox_retries(storage, clock));
  // The partial index holds exactly the parked rows, so this reads no other row.
  HALVO_TRY_ASSIGN(const std::int64_t parked,
                   storage.execute("UPDATE outbox SET next_retry_at = NULL, updated_at = ?1 "
                                   "WHERE " HALVO_OUTBOX_PARKED_PENDING,
                                   {core::format_rfc3339(clock.wall_now())}));
  // The dials that failed while the network was down kept their routes cooling down: the
  // rows made due here would find no route to dial.
  HALVO_TRY_ASSIGN(const std::int64_t routes, end_route_cooldowns(storage, clock));
  (void)routes;
  return parked + short_waits;
}

core::Result<void> set_message_delivered(Storage& storage, std::string_view message_id,
                                         const core::Clock& clock) {
  const std::string now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY(storage.execute(
      "UPDATE messages SET status = 'delivered', sent_at = COALESCE(sent_at, ?1), delivered_at = "
      "COALESCE(delivered_at, ?1) WHERE message_id = ?2 AND status NOT IN ('read', 'delivered', "
      "'failed')",
      {now, message_id}));
  return {};
}

core::Result<void> set_message_failed(Storage& storage, std::string_view message_id) {
  HALVO_TRY(storage.execute(
      "UPDATE messages SET status = 'failed' WHERE message_id = ?1 AND status NOT IN ('read', "
      "'delivered', 'failed')",
      {message_id}));
  return {};
}

core::Result<void> mark_contact_seen_by_peer(Storage& storage, std::string_view peer_id,
                                             const core::Clock& clock) {
  const std::string now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY(storage.execute(
      "UPDATE contacts SET last_seen_at = ?1, updated_at = ?1 WHERE peer_id = ?2", {now, peer_id}));
  return {};
}

}  // namespace halvo::storage
