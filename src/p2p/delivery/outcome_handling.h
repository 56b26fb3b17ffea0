// The end of one delivery attempt: the final outcome written to the attempt's own outbox row
// and the message, and the "outbox-changed" event that tells the UI about it.
//
// Blocks on the database (the worker runs it inline in the attempt).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "p2p/base/context.h"
#include "p2p/delivery/delivery_outcome.h"
#include "p2p/delivery/outbox_job.h"
#include "p2p/delivery/worker_connection.h"
#include "storage/db.h"
#include "storage/outbox_state.h"

namespace halvo::p2p {

inline constexpr std::string_view kOutboxChangedEvent = "outbox-changed";

// {"chatId", "messageId", "status", "deliveryDiagnostic"}; the last is left out without a state.
[[nodiscard]] std::string outbox_changed_payload(
    std::string_view chat_id, std::string_view message_id, std::string_view status,
    const std::optional<storage::OutboxStateView>& state);

// Raises "outbox-changed" with the message's current outbox state read from `db` (left out when
// the read fails). Never fails towards the caller.
void emit_outbox_changed(const UiEventSink& ui_events, storage::Storage& db,
                         std::string_view chat_id, std::string_view message_id,
                         std::string_view status);

struct OutcomeInputs {
  std::filesystem::path profile_dir;
  const core::Clock* clock = &core::SystemClock::instance();
  UiEventSink ui_events;
  std::chrono::seconds step_budget{35};       // logged with a time-out
  WorkerConnection* connection = nullptr;     // the worker's connection; none: one is opened
  std::chrono::milliseconds not_now_hold{0};  // the peer's hold after a "not now" refusal
};

// The delivered steps of an acknowledged row: the message and the row delivered, the device
// attempts dropped, the contact seen; returns "delivered" when the row changed.
std::optional<std::string_view> write_delivered_row(const core::Clock& clock, storage::Storage& db,
                                                    const OutboxJob& job);

// Writes the outcome to the job's row (and the message), then raises "outbox-changed" when the
// row changed. A database that cannot be opened leaves the row for a later drain. True when the
// recipient accepted a message whose attachment still needs chunks: the message is delivered and
// the row is left for the chunk stream, which the caller starts.
bool handle_delivery_outcome(const OutcomeInputs& in, const OutboxJob& job,
                             const FinalOutcome& outcome, bool park);

}  // namespace halvo::p2p
