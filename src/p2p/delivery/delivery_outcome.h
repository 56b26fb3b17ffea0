// What one delivery attempt's final answer means for its outbox row: the acknowledgement class
// of a peer's answer, whether the row waits for a network event, which row result follows, and
// that result written to the store.
//
// Every write names the attempt's own row by its id and is conditioned on the row's status, so
// a late time-out or retry never revives a row that is already "delivered" or "failed", and one
// recipient's answer never moves another recipient's row of the same message.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_error.h"
#include "core/clock.h"
#include "p2p/base/commands.h"
#include "p2p/delivery/outbox_job.h"
#include "storage/db.h"

namespace halvo::p2p {

enum class AckClass {
  RouteAbsent,
  Delivered,
  TransientRejection,
  RemoteProfileLocked,
  TerminalRejection,
};

[[nodiscard]] AckClass classify_delivery_ack(const DirectSendOutcome& outcome);

// The attempt's final outcome: a peer's (or the node's) answer, or an error text ("timeout"
// when no answer came in time).
using FinalOutcome = std::variant<std::string, DirectSendOutcome>;

// The mailbox mode the ladder chose for a deposit: MailboxMode (base/commands.h).

// True when the attempt wanted the mailbox, no LAN route is active, no deposit mode remains,
// and either a reason text explains why or offline delivery is disabled.
[[nodiscard]] bool should_park_until_network_event(bool mailbox_wanted, bool lan_route_active,
                                                   std::optional<MailboxMode> mode,
                                                   const std::optional<std::string>& reason,
                                                   bool offline_delivery_enabled) noexcept;

enum class RowResult {
  RetryOnLadder,  // pending after the retry ladder's delay, retry count + 1
  ShortRetry,     // pending in 30 s, retry count unchanged
  Parked,         // pending in 1800 s, retry count unchanged
  NotNow,         // pending until the peer's hold ends (OutboxRowRef::hold), retry count unchanged
  Failed,         // given up; only the user retries it
  Delivered,
};

// The peer refused the message only for now (its rate window, a busy handler): see
// peer_pacing.h.
[[nodiscard]] bool is_not_now_refusal(const FinalOutcome& outcome) noexcept;

[[nodiscard]] RowResult decide_row_result(const FinalOutcome& outcome, bool park);

// The "status" the "outbox-changed" event reports for a result.
[[nodiscard]] std::string_view row_result_status(RowResult result) noexcept;

// What a row write needs of its row.
struct OutboxRowRef {
  std::string row_id;
  std::string message_id;
  std::int64_t retry_count = 0;
  std::string created_at;  // the message's, for its age
  std::optional<std::string> target_device_id;
  // The row's updated_at as the attempt read it: a pending result is then written only while
  // the row is unchanged since, so a wake during the attempt wins. None: written regardless.
  std::optional<std::string> updated_at_was{};
  // How long a NotNow row waits: the hold of its peer.
  std::chrono::milliseconds hold{0};
};
// The job's row, unconditioned (updated_at_was left out).
[[nodiscard]] OutboxRowRef row_ref(const OutboxJob& job);

// Writes the result to the job's row. The three pending results defer the row instead when its
// message is 24 hours old or older; with `updated_at_was` they leave a row changed since alone.
// Returns whether the row changed; an unchanged row (it was finished meanwhile) raises no event.
[[nodiscard]] core::Result<bool> apply_row_result(storage::Storage& storage, const OutboxJob& job,
                                                  RowResult result, const core::Clock& clock);
[[nodiscard]] core::Result<bool> apply_row_result(storage::Storage& storage,
                                                  const OutboxRowRef& row, RowResult result,
                                                  const core::Clock& clock);

}  // namespace halvo::p2p
