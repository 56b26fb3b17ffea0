// The rows one drain of the outbox worker attempts, and the bookkeeping writes around an
// attempt: clearing a message's device attempts, letting a woken peer's devices count as fresh,
// the message's own status after an outcome, and noting that a contact answered.
//
// All functions run on the caller's connection and fail with Internal carrying SQLite's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "storage/db.h"
#include "storage/detail/outbox_parked.h"
#include "storage/outbox.h"

namespace halvo::storage {

// A row parked this long after its last update is not woken by a peer wake.
inline constexpr std::int64_t kPeerWakeParkedSeconds = HALVO_OUTBOX_PARKED_SECONDS;
// A "mailbox_wait" row is woken only while its receipt wait is at most this long.
inline constexpr std::int64_t kPeerWakeMailboxWaitSeconds = 120;

// Every "pending", "sent" or "mailbox_wait" row whose retry time is absent or not later than now,
// oldest first.
[[nodiscard]] core::Result<std::vector<OutboxRow>> scheduled_outbox_rows(
    Storage& storage, const core::Clock& clock = core::SystemClock::instance());

// The rows of every chat with a member contact of `peer_id`, oldest first: "pending", "sent" or
// "deferred" ones without a retry time or with one less than 1800 s after their last update, and
// "mailbox_wait" ones whose retry time lies at most 120 s after it. Rows whose last update is not
// a time are left out.
[[nodiscard]] core::Result<std::vector<OutboxRow>> peer_wake_outbox_rows(Storage& storage,
                                                                         std::string_view peer_id);

// The peer ids through which the account with this public key is reached: its contacts' peer
// ids and its active devices' peer ids. Empty for an account the store does not know.
[[nodiscard]] core::Result<std::vector<std::string>> account_peer_ids(Storage& storage,
                                                                      std::string_view public_key);

// Whether the devices whose device peer id is `peer_id` have a failed attempt (a read).
[[nodiscard]] core::Result<bool> has_failed_device_attempts_of_peer(Storage& storage,
                                                                    std::string_view peer_id);
// Removes the failed attempts of the devices whose device peer id is `peer_id`.
[[nodiscard]] core::Result<void> clear_failed_device_attempts_of_peer(Storage& storage,
                                                                      std::string_view peer_id);
// Removes every device attempt of the message.
[[nodiscard]] core::Result<void> clear_device_attempts_of_message(Storage& storage,
                                                                  std::string_view message_id);

// A realtime bridge holds the message for the recipient to pull: a "pending", "sent" or
// "mailbox_wait" row becomes "mailbox_wait" with the given retry time. True when it changed.
[[nodiscard]] core::Result<bool> park_outbox_row_for_receipt(
    Storage& storage, std::string_view row_id, std::chrono::system_clock::time_point next_retry_at,
    const core::Clock& clock = core::SystemClock::instance());

// The own network changed (a proxy back online or switched, a listen address gained, a helper
// reached again, the machine awake again): every parked row and every pending row with no or a
// short back-off becomes due now, and every route's dial cool-down ends. Returns the rows
// changed.
[[nodiscard]] core::Result<std::int64_t> end_outbox_waits_on_network_change(
    Storage& storage, const core::Clock& clock);

// The "pending" rows of chats with a member contact of `peer_id` that wait for a network event
// (a retry time at least 1800 s after their last update) become due now. Returns the rows
// changed. Reads only the parked rows (idx_outbox_parked_pending), not every pending one.
[[nodiscard]] core::Result<std::int64_t> wake_parked_outbox_rows_of_peer(
    Storage& storage, std::string_view peer_id,
    const core::Clock& clock = core::SystemClock::instance());

// The message's own status after one recipient's outcome: "delivered" (sent_at and delivered_at
// set once) or "failed". A message that is "read", "delivered" or "failed" keeps its status.
// Outbox rows are not touched: each row is written by its own id.
[[nodiscard]] core::Result<void> set_message_delivered(
    Storage& storage, std::string_view message_id,
    const core::Clock& clock = core::SystemClock::instance());
[[nodiscard]] core::Result<void> set_message_failed(Storage& storage, std::string_view message_id);

// The contact with this peer id was seen now (last_seen_at and updated_at).
[[nodiscard]] core::Result<void> mark_contact_seen_by_peer(
    Storage& storage, std::string_view peer_id,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
