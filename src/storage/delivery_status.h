// The delivery state of sent messages as the command layer and the delivery worker change it:
// queueing one more envelope for a chat, putting a failed message back into the queue,
// recording a delivery outcome, giving up every open delivery, and two counters.
//
// A final message status ("read", "delivered", "failed") is never overwritten by a later
// outcome, and the first sent and delivered times stay once set. Database failures are Internal
// with SQLite's text; times come from the clock in the store's one RFC 3339 form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

// The outcomes a delivery can record.
enum class DeliveryStatus { Pending, Sent, Delivered, Read, Failed };

[[nodiscard]] std::string_view delivery_status_text(DeliveryStatus status) noexcept;
// None for any text but the five exact words.
[[nodiscard]] std::optional<DeliveryStatus> parse_delivery_status(std::string_view text) noexcept;

// Inserts a "pending" outbox row due now (an edit or delete notice under its own message id)
// and wakes the chat's "deferred" rows. The row has no retry time until its first attempt: a
// message nobody tried to send yet reads "queued", not "no_route" (outbox_state.h).
[[nodiscard]] core::Result<void> enqueue_outbox_row(
    Storage& storage, std::string_view chat_id,
    const std::optional<std::string>& recipient_public_key, std::string_view message_id,
    std::string_view envelope_json, const core::Clock& clock = core::SystemClock::instance());
// The same at a time the caller took (store time text), for an operation that writes other rows
// at that time too.
[[nodiscard]] core::Result<void> enqueue_outbox_row_at(
    Storage& storage, std::string_view chat_id,
    const std::optional<std::string>& recipient_public_key, std::string_view message_id,
    std::string_view envelope_json, std::string_view now);

// Every outbox row of the message becomes "pending" and due now (no retry time: "queued" until
// the next attempt), and a "failed" message "pending"; MessageDeliveryFailed when the message
// has no outbox row.
[[nodiscard]] core::Result<void> retry_failed_message(
    Storage& storage, std::string_view message_id,
    const core::Clock& clock = core::SystemClock::instance());

// Records the outcome on the message (unless it is final) and on its outbox rows that are not
// "delivered" or "failed".
[[nodiscard]] core::Result<void> update_delivery_status(
    Storage& storage, std::string_view message_id, DeliveryStatus status,
    const core::Clock& clock = core::SystemClock::instance());

// In one transaction: every open ("pending", "sent", "mailbox_wait") outbox row and its message
// become "failed", then failed rows without a message row (notices) are deleted. Returns the
// (message_id, chat_id) of each row failed.
[[nodiscard]] core::Result<std::vector<std::pair<std::string, std::string>>>
fail_all_pending_outbox(Storage& storage, const core::Clock& clock = core::SystemClock::instance());

[[nodiscard]] core::Result<std::int64_t> count_failed_outbox(Storage& storage);
// Rows "pending" or "mailbox_wait" ("sent" and "deferred" are not counted).
[[nodiscard]] core::Result<std::int64_t> count_pending_outbox(Storage& storage);

}  // namespace halvo::storage
