// The outbox as the node and the outbox worker see it: which rows are due, which peers have
// waiting rows, wake and expedite writes, and the outcome writes of one delivery attempt.
//
// Every outcome write names one row by its own id (one row per recipient) and is conditioned on
// the row's current status, so that one recipient's acknowledgement or refusal never changes
// another recipient's row and a row that is "delivered" or "failed" is never put back to work
// by a late retry, timeout or mailbox report.
//
// All functions run on the caller's connection (one statement each unless stated), take the
// current time from the given clock, and fail with Internal carrying SQLite's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address/peer_id.h"
#include "core/app_error.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

enum class OutboxStatus { Pending, Sent, MailboxWait, Deferred, Delivered, Failed };

[[nodiscard]] std::string_view outbox_status_text(OutboxStatus status) noexcept;
[[nodiscard]] std::optional<OutboxStatus> parse_outbox_status(std::string_view text) noexcept;

enum class DeliveryPath {
  Lan,
  Tcp,
  Quic,
  Wss,
  Relay,
  RelayQuic,
  RelayWss,
  WebRtc,
  Https,
  CryptoHttp,
  Transit,
};

[[nodiscard]] std::string_view delivery_path_text(DeliveryPath path) noexcept;
// None for a text that is none of the names (exact comparison).
[[nodiscard]] std::optional<DeliveryPath> parse_delivery_path(std::string_view text) noexcept;

// A "pending" row whose retry time lies at most this far after its last update counts as due.
inline constexpr std::int64_t kShortRetryWindowSeconds = 300;

struct PendingOutboxSummary {
  std::string peer_id;
  std::string display_name_encrypted;
  std::int64_t pending_count = 0;
  std::string oldest_created_at;

  friend bool operator==(const PendingOutboxSummary&, const PendingOutboxSummary&) = default;
};

// One outbox row as the worker reads it.
struct OutboxRow {
  std::string id;
  std::string message_id;
  std::string chat_id;
  std::optional<std::string> recipient_public_key;
  std::string envelope_json;
  std::string status;
  std::int64_t retry_count = 0;
  std::optional<std::string> next_retry_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> active_delivery_path;

  friend bool operator==(const OutboxRow&, const OutboxRow&) = default;
};

using ClockRef = const core::Clock&;

// ---- readers for the node and the worker ----

// Distinct peer ids of member contacts of chats with a "pending" or "sent" row; texts that do not
// read as peer ids are skipped.
[[nodiscard]] core::Result<std::vector<address::PeerId>> peers_with_pending_outbox(
    Storage& storage);
// A "pending" row due within `horizon_seconds` from now (or with no retry time), or any "sent".
[[nodiscard]] core::Result<bool> outbox_has_due_work(
    Storage& storage, std::int64_t horizon_seconds, ClockRef clock = core::SystemClock::instance());
// Whether a contact of `peer_id` (its own peer id or an active device's) has "pending" or
// "sent" rows.
[[nodiscard]] core::Result<bool> has_pending_outbox_for_peer(Storage& storage,
                                                             std::string_view peer_id);
[[nodiscard]] core::Result<bool> has_due_outbox_for_peer(
    Storage& storage, std::string_view peer_id, ClockRef clock = core::SystemClock::instance());
// Per (peer id, encrypted name) of member contacts: the due rows, oldest first.
[[nodiscard]] core::Result<std::vector<PendingOutboxSummary>> due_outbox_per_peer(
    Storage& storage, ClockRef clock = core::SystemClock::instance());
// The same over every "pending" or "sent" row, due or not.
[[nodiscard]] core::Result<std::vector<PendingOutboxSummary>> pending_outbox_per_peer(
    Storage& storage);
// The recipient key of one row of the message that is not "delivered"; a NULL key is Internal.
[[nodiscard]] core::Result<std::optional<std::string>> undelivered_recipient(
    Storage& storage, std::string_view message_id);
[[nodiscard]] core::Result<std::int64_t> count_active_outbox_for_chat(Storage& storage,
                                                                      std::string_view chat_id);
[[nodiscard]] core::Result<std::optional<std::string>> active_delivery_path_for_chat(
    Storage& storage, std::string_view chat_id);

// The rows due now ("pending" with no retry time, a time not later than now or a short
// back-off), oldest first, at most `limit`.
[[nodiscard]] core::Result<std::vector<OutboxRow>> due_outbox_rows(
    Storage& storage, std::int64_t limit, ClockRef clock = core::SystemClock::instance());
[[nodiscard]] core::Result<std::optional<OutboxRow>> get_outbox_row(Storage& storage,
                                                                    std::string_view row_id);

// ---- wake and expedite ----

// "pending" and "mailbox_wait" rows of chats with a member contact of the peer become
// "pending", due at once. Returns the rows changed.
[[nodiscard]] core::Result<std::int64_t> wake_outbox_for_peer(
    Storage& storage, std::string_view peer_id, ClockRef clock = core::SystemClock::instance());
// Only the "mailbox_wait" rows of those chats become "pending", due at once; the peer's other
// rows keep their state and retry time. Returns the rows changed.
[[nodiscard]] core::Result<std::int64_t> wake_mailbox_wait_outbox_for_peer(
    Storage& storage, std::string_view peer_id, ClockRef clock = core::SystemClock::instance());
// "pending" rows with no retry time or a short back-off become due at once (status unchanged).
[[nodiscard]] core::Result<std::int64_t> expedite_short_outbox_retries(
    Storage& storage, ClockRef clock = core::SystemClock::instance());
// The same, restricted per contact to rows of chats the contact is a member of; counts summed.
// Stops at the first failure.
[[nodiscard]] core::Result<std::int64_t> expedite_short_outbox_retries_for_contacts(
    Storage& storage, std::span<const std::string> contact_ids, std::string_view now);
[[nodiscard]] core::Result<void> delete_outbox_rows_for_message(Storage& storage,
                                                                std::string_view message_id);

// ---- outcomes of one attempt, by row id; each returns whether the row changed ----
//
// The three writes that leave a row waiting (reschedule, retry at, defer) take the row's
// updated_at as the attempt read it, when given: the write then happens only while the row is
// unchanged since, so a wake that made the row due while the attempt ran is not undone by the
// attempt's stale outcome.

// Any status but "delivered" -> "delivered" (the recipient of this row acknowledged).
[[nodiscard]] core::Result<bool> mark_outbox_row_delivered(
    Storage& storage, std::string_view row_id, ClockRef clock = core::SystemClock::instance());
// "pending", "sent" -> "mailbox_wait" with the deposit's path and the next direct try.
[[nodiscard]] core::Result<bool> mark_outbox_row_mailbox_wait(
    Storage& storage, std::string_view row_id, DeliveryPath path,
    std::chrono::system_clock::time_point next_retry_at,
    ClockRef clock = core::SystemClock::instance());
// An attempt failed: an open or "sent" row -> "pending", retry_count + 1, retry at the time.
[[nodiscard]] core::Result<bool> reschedule_outbox_row(
    Storage& storage, std::string_view row_id, std::chrono::system_clock::time_point next_retry_at,
    ClockRef clock = core::SystemClock::instance(),
    const std::optional<std::string>& updated_at_was = std::nullopt);
// The same without counting an attempt: the row waits for a route (a short retry, or parked
// until a network event), its retry count unchanged.
[[nodiscard]] core::Result<bool> retry_outbox_row_at(
    Storage& storage, std::string_view row_id, std::chrono::system_clock::time_point next_retry_at,
    ClockRef clock = core::SystemClock::instance(),
    const std::optional<std::string>& updated_at_was = std::nullopt);
// "pending", "sent", "mailbox_wait" -> "deferred".
[[nodiscard]] core::Result<bool> defer_outbox_row(
    Storage& storage, std::string_view row_id, ClockRef clock = core::SystemClock::instance(),
    const std::optional<std::string>& updated_at_was = std::nullopt);
// Any status but "delivered" and "failed" -> "failed" (delivery abandoned).
[[nodiscard]] core::Result<bool> fail_outbox_row(Storage& storage, std::string_view row_id,
                                                 ClockRef clock = core::SystemClock::instance());
// No operation of the program writes "sent"; a row found in it (left by an earlier build or
// an attempt cut off) has had no acknowledgement. Each "sent" row not updated since `cutoff`
// returns to "pending" with retry_count + 1 and a retry time after the stale-row delay of its
// retry count, its message goes back from "sent" to "pending" unless it has a delivery time,
// and a warning names it. Returns the rows changed.
[[nodiscard]] core::Result<std::int64_t> return_stale_sent_outbox_rows(
    Storage& storage, std::chrono::system_clock::time_point cutoff,
    ClockRef clock = core::SystemClock::instance());
// Whether return_stale_sent_outbox_rows would find a row for `cutoff`: a read, so that the
// outbox worker's collection can ask inside its read snapshot and write only when there is one.
[[nodiscard]] core::Result<bool> has_stale_sent_outbox_rows(
    Storage& storage, std::chrono::system_clock::time_point cutoff);
// The delay of a recovered "sent" row: 5 s, 15 s, 60 s, then 120 s doubling up to 300 s.
[[nodiscard]] std::int64_t stale_sent_retry_delay_seconds(std::int64_t retry_count) noexcept;

}  // namespace halvo::storage
