#include "storage/outbox.h"

#include <algorithm>
#include <array>

#include "core/log.h"
#include "core/time.h"
#include "storage/detail/outbox_parked.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

const core::Logger kLog{"halvo::storage::outbox"};

constexpr std::array<std::string_view, 6> kStatusTexts = {"pending",  "sent",      "mailbox_wait",
                                                          "deferred", "delivered", "failed"};

constexpr std::array<std::string_view, 11> kPathTexts = {
    "lan",       "tcp",     "quic",  "wss",         "relay",  "relay_quic",
    "relay_wss", "web_rtc", "https", "crypto_http", "transit"};

std::string now_text(ClockRef clock) {
  return core::format_rfc3339(clock.wall_now());
}

// Rows of chats with a member contact of peer ?1 (the per-peer join).
#define PEER_ROWS                                                             \
  "SELECT outbox.id FROM outbox JOIN chat_members ON chat_members.chat_id = " \
  "outbox.chat_id JOIN contacts ON contacts.id = chat_members.contact_id "    \
  "WHERE " HALVO_CONTACT_HAS_PEER_1

// A row scheduled at most the short-retry window after its last update. Both times must read
// as times: strftime gives NULL otherwise.
#define SHORT_BACKOFF(window)                                                        \
  "(strftime('%s', outbox.next_retry_at) IS NOT NULL AND strftime('%s', "            \
  "outbox.updated_at) IS NOT NULL AND CAST(strftime('%s', outbox.next_retry_at) AS " \
  "INTEGER) - CAST(strftime('%s', outbox.updated_at) AS INTEGER) <= " window ")"

// The row was not written since the given updated_at; a NULL parameter asks nothing.
#define UNCHANGED_SINCE(param) "(" param " IS NULL OR outbox.updated_at = " param ")"

#define DUE_NOW(now, window)                                                            \
  "(outbox.status = 'sent' OR (outbox.status = 'pending' AND (outbox.next_retry_at IS " \
  "NULL OR outbox.next_retry_at <= " now " OR " SHORT_BACKOFF(window) ")))"

core::Result<std::vector<PendingOutboxSummary>> summaries(Storage& storage, std::string_view sql,
                                                          std::initializer_list<SqlParam> params) {
  return detail::query_rows(storage, sql, params,
                            [](const Statement& row) -> core::Result<PendingOutboxSummary> {
                              PendingOutboxSummary summary;
                              HALVO_TRY_ASSIGN(auto peer, row.column_text(0));
                              HALVO_TRY_ASSIGN(auto name, row.column_text(1));
                              HALVO_TRY_ASSIGN(auto count, row.column_int(2));
                              HALVO_TRY_ASSIGN(auto oldest, row.column_text(3));
                              summary.peer_id = std::move(peer);
                              summary.display_name_encrypted = std::move(name);
                              summary.pending_count = count;
                              summary.oldest_created_at = std::move(oldest);
                              return summary;
                            });
}

constexpr std::string_view kRowColumns =
    "id, message_id, chat_id, recipient_public_key, envelope_json, status, retry_count, "
    "next_retry_at, created_at, updated_at, active_delivery_path";

core::Result<OutboxRow> decode_row(const Statement& row) {
  OutboxRow out;
  HALVO_TRY_ASSIGN(auto id, row.column_text(0));
  HALVO_TRY_ASSIGN(auto message_id, row.column_text(1));
  HALVO_TRY_ASSIGN(auto chat_id, row.column_text(2));
  HALVO_TRY_ASSIGN(auto recipient, row.column_optional_text(3));
  HALVO_TRY_ASSIGN(auto envelope, row.column_text(4));
  HALVO_TRY_ASSIGN(auto status, row.column_text(5));
  HALVO_TRY_ASSIGN(auto retries, row.column_int(6));
  HALVO_TRY_ASSIGN(auto next, row.column_optional_text(7));
  HALVO_TRY_ASSIGN(auto created, row.column_text(8));
  HALVO_TRY_ASSIGN(auto updated, row.column_text(9));
  HALVO_TRY_ASSIGN(auto path, row.column_optional_text(10));
  out.id = std::move(id);
  out.message_id = std::move(message_id);
  out.chat_id = std::move(chat_id);
  out.recipient_public_key = std::move(recipient);
  out.envelope_json = std::move(envelope);
  out.status = std::move(status);
  out.retry_count = retries;
  out.next_retry_at = std::move(next);
  out.created_at = std::move(created);
  out.updated_at = std::move(updated);
  out.active_delivery_path = std::move(path);
  return out;
}

core::Result<bool> changed(core::Result<std::int64_t> rows) {
  HALVO_TRY_ASSIGN(const auto count, std::move(rows));
  return count > 0;
}

}  // namespace

std::string_view outbox_status_text(OutboxStatus status) noexcept {
  return kStatusTexts[static_cast<std::size_t>(status)];
}

std::optional<OutboxStatus> parse_outbox_status(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) {
      return static_cast<OutboxStatus>(i);
    }
  }
  return std::nullopt;
}

std::string_view delivery_path_text(DeliveryPath path) noexcept {
  return kPathTexts[static_cast<std::size_t>(path)];
}

std::optional<DeliveryPath> parse_delivery_path(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kPathTexts.size(); ++i) {
    if (kPathTexts[i] == text) {
      return static_cast<DeliveryPath>(i);
    }
  }
  return std::nullopt;
}

core::Result<std::vector<address::PeerId>> peers_with_pending_outbox(Storage& storage) {
  HALVO_TRY_ASSIGN(auto texts,
                   detail::query_rows(storage,
                                      "SELECT DISTINCT contacts.peer_id FROM outbox JOIN "
                                      "chat_members ON chat_members.chat_id = outbox.chat_id "
                                      "JOIN contacts ON contacts.id = chat_members.contact_id "
                                      "WHERE outbox.status IN ('pending', 'sent')",
                                      {}, detail::text_at_0));
  std::vector<address::PeerId> peers;
  for (const auto& text : texts) {
    if (auto peer = address::PeerId::parse(text)) {
      peers.push_back(std::move(*peer));
    }
  }
  return peers;
}

core::Result<bool> outbox_has_due_work(Storage& storage, std::int64_t horizon_seconds,
                                       ClockRef clock) {
  const auto horizon =
      core::format_rfc3339(clock.wall_now() + std::chrono::seconds(horizon_seconds));
  HALVO_TRY_ASSIGN(auto found,
                   detail::query_count(storage,
                                       "SELECT EXISTS (SELECT 1 FROM outbox WHERE (status = "
                                       "'pending' AND (next_retry_at IS NULL OR next_retry_at "
                                       "<= ?1)) OR status = 'sent')",
                                       {horizon}));
  return found != 0;
}

core::Result<bool> has_pending_outbox_for_peer(Storage& storage, std::string_view peer_id) {
  HALVO_TRY_ASSIGN(
      auto count,
      detail::query_count(storage,
                          "SELECT COUNT(*) FROM outbox JOIN chat_members ON "
                          "chat_members.chat_id = outbox.chat_id JOIN contacts ON "
                          "contacts.id = chat_members.contact_id WHERE " HALVO_CONTACT_HAS_PEER_1
                          " AND outbox.status IN ('pending', 'sent')",
                          {peer_id}));
  return count > 0;
}

core::Result<bool> has_due_outbox_for_peer(Storage& storage, std::string_view peer_id,
                                           ClockRef clock) {
  HALVO_TRY_ASSIGN(auto found, detail::query_count(
                                   storage,
                                   "SELECT EXISTS (SELECT 1 FROM outbox JOIN chat_members ON "
                                   "chat_members.chat_id = outbox.chat_id JOIN contacts ON "
                                   "contacts.id = chat_members.contact_id WHERE contacts.peer_id = "
                                   "?1 AND " DUE_NOW("?2", "?3") ")",
                                   {peer_id, now_text(clock), kShortRetryWindowSeconds}));
  return found != 0;
}

core::Result<std::vector<PendingOutboxSummary>> due_outbox_per_peer(Storage& storage,
                                                                    ClockRef clock) {
  return summaries(storage,
                   "SELECT contacts.peer_id, contacts.display_name_encrypted, COUNT(*), "
                   "MIN(outbox.created_at) AS oldest FROM outbox JOIN chat_members ON "
                   "chat_members.chat_id = outbox.chat_id JOIN contacts ON contacts.id = "
                   "chat_members.contact_id WHERE " DUE_NOW("?1", "?2")
                   " GROUP BY contacts.peer_id, contacts.display_name_encrypted ORDER BY oldest "
                   "ASC",
                   {now_text(clock), kShortRetryWindowSeconds});
}

core::Result<std::vector<PendingOutboxSummary>> pending_outbox_per_peer(Storage& storage) {
  return summaries(storage,
                   "SELECT contacts.peer_id, contacts.display_name_encrypted, COUNT(*), "
                   "MIN(outbox.created_at) AS oldest FROM outbox JOIN chat_members ON "
                   "chat_members.chat_id = outbox.chat_id JOIN contacts ON contacts.id = "
                   "chat_members.contact_id WHERE outbox.status IN ('pending', 'sent') GROUP BY "
                   "contacts.peer_id, contacts.display_name_encrypted ORDER BY oldest ASC",
                   {});
}

core::Result<std::optional<std::string>> undelivered_recipient(Storage& storage,
                                                               std::string_view message_id) {
  // A NULL key is an error: the caller treats a failure as a mismatch.
  return detail::query_optional_row(storage,
                                    "SELECT recipient_public_key FROM outbox WHERE message_id = ?1 "
                                    "AND status <> 'delivered' LIMIT 1",
                                    {message_id}, detail::text_at_0);
}

core::Result<std::int64_t> count_active_outbox_for_chat(Storage& storage,
                                                        std::string_view chat_id) {
  return detail::query_count(storage,
                             "SELECT COUNT(*) FROM outbox WHERE chat_id = ?1 AND status IN "
                             "('pending', 'sent', 'mailbox_wait')",
                             {chat_id});
}

core::Result<std::optional<std::string>> active_delivery_path_for_chat(Storage& storage,
                                                                       std::string_view chat_id) {
  return detail::query_first_text(storage,
                                  "SELECT active_delivery_path FROM outbox WHERE chat_id = ?1 AND "
                                  "status = 'mailbox_wait' AND active_delivery_path IS NOT NULL "
                                  "ORDER BY updated_at DESC LIMIT 1",
                                  {chat_id});
}

core::Result<std::vector<OutboxRow>> due_outbox_rows(Storage& storage, std::int64_t limit,
                                                     ClockRef clock) {
  return detail::query_rows(
      storage,
      std::string("SELECT ") + std::string(kRowColumns) +
          " FROM outbox WHERE outbox.status = 'pending' AND (outbox.next_retry_at IS NULL OR "
          "outbox.next_retry_at <= ?1 OR " SHORT_BACKOFF("?2") ") ORDER BY created_at, id LIMIT ?3",
      {now_text(clock), kShortRetryWindowSeconds, limit}, decode_row);
}

core::Result<std::optional<OutboxRow>> get_outbox_row(Storage& storage, std::string_view row_id) {
  HALVO_TRY_ASSIGN(auto rows, detail::query_rows(storage,
                                                 std::string("SELECT ") + std::string(kRowColumns) +
                                                     " FROM outbox WHERE id = ?1",
                                                 {row_id}, decode_row));
  if (rows.empty()) {
    return std::optional<OutboxRow>();
  }
  return std::optional<OutboxRow>(std::move(rows.front()));
}

core::Result<std::int64_t> wake_outbox_for_peer(Storage& storage, std::string_view peer_id,
                                                ClockRef clock) {
  return storage.execute(
      "UPDATE outbox SET next_retry_at = NULL, updated_at = ?2, status = 'pending' WHERE status "
      "IN ('pending', 'mailbox_wait') AND id IN (" PEER_ROWS ")",
      {peer_id, now_text(clock)});
}

core::Result<std::int64_t> wake_mailbox_wait_outbox_for_peer(Storage& storage,
                                                             std::string_view peer_id,
                                                             ClockRef clock) {
  return storage.execute(
      "UPDATE outbox SET next_retry_at = NULL, updated_at = ?2, status = 'pending' WHERE status "
      "= 'mailbox_wait' AND id IN (" PEER_ROWS ")",
      {peer_id, now_text(clock)});
}

core::Result<std::int64_t> expedite_short_outbox_retries(Storage& storage, ClockRef clock) {
  return storage.execute(
      "UPDATE outbox SET next_retry_at = NULL, updated_at = ?1 WHERE status = 'pending' AND "
      "(next_retry_at IS NULL OR " SHORT_BACKOFF("?2") ")",
      {now_text(clock), kShortRetryWindowSeconds});
}

core::Result<std::int64_t> expedite_short_outbox_retries_for_contacts(
    Storage& storage, std::span<const std::string> contact_ids, std::string_view now) {
  std::int64_t total = 0;
  for (const auto& contact_id : contact_ids) {
    HALVO_TRY_ASSIGN(
        auto count,
        storage.execute(
            "UPDATE outbox SET next_retry_at = NULL, updated_at = ?1 WHERE status = "
            "'pending' AND (next_retry_at IS NULL OR " SHORT_BACKOFF(
                "?3") ") AND id IN "
                      "(SELECT outbox.id FROM outbox JOIN chat_members ON chat_members.chat_id = "
                      "outbox.chat_id WHERE chat_members.contact_id = ?2)",
            {now, contact_id, kShortRetryWindowSeconds}));
    total += count;
  }
  return total;
}

core::Result<void> delete_outbox_rows_for_message(Storage& storage, std::string_view message_id) {
  HALVO_TRY_ASSIGN(auto deleted,
                   storage.execute("DELETE FROM outbox WHERE message_id = ?1", {message_id}));
  (void)deleted;
  return {};
}

core::Result<bool> mark_outbox_row_delivered(Storage& storage, std::string_view row_id,
                                             ClockRef clock) {
  return changed(storage.execute(
      "UPDATE outbox SET status = 'delivered', updated_at = ?2 WHERE id = ?1 AND status <> "
      "'delivered'",
      {row_id, now_text(clock)}));
}

core::Result<bool> mark_outbox_row_mailbox_wait(Storage& storage, std::string_view row_id,
                                                DeliveryPath path,
                                                std::chrono::system_clock::time_point next_retry_at,
                                                ClockRef clock) {
  return changed(storage.execute(
      "UPDATE outbox SET status = 'mailbox_wait', active_delivery_path = ?2, next_retry_at = ?3, "
      "updated_at = ?4 WHERE id = ?1 AND status IN ('pending', 'sent')",
      {row_id, delivery_path_text(path), core::format_rfc3339(next_retry_at), now_text(clock)}));
}

core::Result<bool> reschedule_outbox_row(Storage& storage, std::string_view row_id,
                                         std::chrono::system_clock::time_point next_retry_at,
                                         ClockRef clock,
                                         const std::optional<std::string>& updated_at_was) {
  return changed(storage.execute(
      "UPDATE outbox SET status = 'pending', retry_count = retry_count + 1, next_retry_at = ?2, "
      "updated_at = ?3 WHERE id = ?1 AND status IN ('pending', 'sent', 'mailbox_wait', "
      "'deferred') AND " UNCHANGED_SINCE("?4"),
      {row_id, core::format_rfc3339(next_retry_at), now_text(clock), updated_at_was}));
}

core::Result<bool> retry_outbox_row_at(Storage& storage, std::string_view row_id,
                                       std::chrono::system_clock::time_point next_retry_at,
                                       ClockRef clock,
                                       const std::optional<std::string>& updated_at_was) {
  return changed(storage.execute(
      "UPDATE outbox SET status = 'pending', next_retry_at = ?2, updated_at = ?3 WHERE id = ?1 "
      "AND status IN ('pending', 'sent', 'mailbox_wait', 'deferred') AND " UNCHANGED_SINCE("?4"),
      {row_id, core::format_rfc3339(next_retry_at), now_text(clock), updated_at_was}));
}

core::Result<bool> defer_outbox_row(Storage& storage, std::string_view row_id, ClockRef clock,
                                    const std::optional<std::string>& updated_at_was) {
  return changed(storage.execute(
      "UPDATE outbox SET status = 'deferred', updated_at = ?2 WHERE id = ?1 AND status IN "
      "('pending', 'sent', 'mailbox_wait') AND " UNCHANGED_SINCE("?3"),
      {row_id, now_text(clock), updated_at_was}));
}

core::Result<bool> fail_outbox_row(Storage& storage, std::string_view row_id, ClockRef clock) {
  return changed(storage.execute(
      "UPDATE outbox SET status = 'failed', updated_at = ?2 WHERE id = ?1 AND status NOT IN "
      "('delivered', 'failed')",
      {row_id, now_text(clock)}));
}

std::int64_t stale_sent_retry_delay_seconds(std::int64_t retry_count) noexcept {
  if (retry_count <= 0) {
    return 5;
  }
  if (retry_count == 1) {
    return 15;
  }
  if (retry_count == 2) {
    return 60;
  }
  const std::int64_t shift = std::min<std::int64_t>(retry_count - 3, 8);
  return std::min<std::int64_t>(std::int64_t{120} << shift, 300);
}

core::Result<bool> has_stale_sent_outbox_rows(Storage& storage,
                                              std::chrono::system_clock::time_point cutoff) {
  HALVO_TRY_ASSIGN(const auto found,
                   detail::query_count(storage,
                                       "SELECT EXISTS (SELECT 1 FROM outbox WHERE status = 'sent' "
                                       "AND updated_at <= ?1)",
                                       {core::format_rfc3339(cutoff)}));
  return found != 0;
}

core::Result<std::int64_t> return_stale_sent_outbox_rows(
    Storage& storage, std::chrono::system_clock::time_point cutoff, ClockRef clock) {
  struct Stale {
    std::string id;
    std::string message_id;
    std::int64_t retry_count = 0;
  };
  HALVO_TRY_ASSIGN(
      auto stale,
      detail::query_rows(storage,
                         "SELECT id, message_id, retry_count FROM outbox WHERE status = 'sent' "
                         "AND updated_at <= ?1",
                         {core::format_rfc3339(cutoff)},
                         [](const Statement& row) -> core::Result<Stale> {
                           HALVO_TRY_ASSIGN(auto id, row.column_text(0));
                           HALVO_TRY_ASSIGN(auto message_id, row.column_text(1));
                           HALVO_TRY_ASSIGN(auto retries, row.column_int(2));
                           return Stale{std::move(id), std::move(message_id), retries};
                         }));
  std::int64_t returned = 0;
  for (const auto& row : stale) {
    const auto now = clock.wall_now();
    const auto next = now + std::chrono::seconds(stale_sent_retry_delay_seconds(row.retry_count));
    // The message shows "pending" again unless its recipient already acknowledged it.
    HALVO_TRY_ASSIGN(auto reset,
                     storage.execute("UPDATE messages SET status = 'pending' WHERE message_id = "
                                     "?1 AND status = 'sent' AND delivered_at IS NULL",
                                     {row.message_id}));
    (void)reset;
    // By row id and still "sent": another recipient's row and a row finished meanwhile stay.
    HALVO_TRY_ASSIGN(
        auto count,
        storage.execute("UPDATE outbox SET status = 'pending', retry_count = "
                        "retry_count + 1, next_retry_at = ?2, updated_at = ?3 WHERE "
                        "id = ?1 AND status = 'sent'",
                        {row.id, core::format_rfc3339(next), core::format_rfc3339(now)}));
    if (count == 0) {
      continue;
    }
    returned += count;
    core::log_warn(kLog, "recovered stale sent outbox row after ack timeout",
                   {{"message_id", row.message_id}, {"retry_count", row.retry_count + 1}});
  }
  return returned;
}

}  // namespace halvo::storage
