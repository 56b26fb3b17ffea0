#include "p2p/delivery/outcome_handling.h"

#include "codec/json_writer.h"
#include "core/log.h"
#include "core/log_if_failed.h"
#include "storage/attachment_transfer.h"
#include "storage/delivery_outcomes.h"
#include "storage/outbox_selection.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::outbox_worker"};

std::string reason_text(const DirectSendOutcome& outcome) {
  return outcome.reason.value_or("");
}

void log_decision(const OutcomeInputs& in, const OutboxJob& job, const FinalOutcome& outcome,
                  RowResult result) {
  if (result == RowResult::Parked)
    return;  // the park itself is logged by the row write
  if (result == RowResult::NotNow) {
    // One line per peer and reason, which the log's repeat gate folds while the refusals last;
    // the message and the hold only at debug.
    const auto& answer = std::get<DirectSendOutcome>(outcome);
    core::log_info(kLog, "recipient asked for time; its outbox rows wait",
                   {{"peer_id", job.recipient_peer.to_string()}, {"reason", reason_text(answer)}});
    core::log_debug(kLog, "outbox row held for its recipient",
                    {{"message_id", job.message_id},
                     {"hold_ms", static_cast<std::int64_t>(in.not_now_hold.count())}});
    return;
  }
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    if (*error == "timeout") {
      core::log_info(kLog, "ack timeout — will mark failure",
                     {{"message_id", job.message_id},
                      {"ack_timeout_secs", static_cast<std::int64_t>(in.step_budget.count())}});
    } else {
      core::log_info(kLog, "ack explicit error — will mark failure",
                     {{"message_id", job.message_id}, {"error", *error}});
    }
    return;
  }
  const auto& answer = std::get<DirectSendOutcome>(outcome);
  switch (classify_delivery_ack(answer)) {
    case AckClass::RouteAbsent:
      core::log_info(kLog, "no dialable route for outbox row — route discovery requested",
                     {{"message_id", job.message_id},
                      {"reason", reason_text(answer)},
                      {"retry_in_secs", std::int64_t{30}}});
      break;
    case AckClass::RemoteProfileLocked:
      core::log_warn(kLog, "remote profile locked — retry scheduled",
                     {{"message_id", job.message_id},
                      {"status", answer.status},
                      {"reason", reason_text(answer)}});
      break;
    case AckClass::TransientRejection:
      core::log_warn(kLog, "remote transient rejection",
                     {{"message_id", job.message_id},
                      {"status", answer.status},
                      {"reason", reason_text(answer)}});
      break;
    case AckClass::TerminalRejection:
      core::log_warn(kLog, "remote terminal rejection — marking failed",
                     {{"message_id", job.message_id},
                      {"status", answer.status},
                      {"reason", reason_text(answer)}});
      break;
    case AckClass::Delivered:
      core::log_info(kLog, "ack received — marking delivered", {{"message_id", job.message_id}});
      break;
  }
}

// The writes of an acknowledged message. A message whose accepted attachment still needs
// chunks is marked delivered and its row is left for the chunk stream (`stream` set); otherwise
// the delivered steps run. Returns the status "outbox-changed" reports, none when the row did
// not change (or waits for the stream).
std::optional<std::string_view> mark_delivered(const OutcomeInputs& in, storage::Storage& db,
                                               const OutboxJob& job,
                                               const DirectSendOutcome& answer, bool& stream) {
  const core::Clock& clock = *in.clock;
  if (answer.supports_transfer_control) {
    auto noted = storage::set_peer_transfer_control(db, job.message_id,
                                                    *answer.supports_transfer_control, clock);
    if (!noted)
      core::log_debug(kLog, "peer transfer-control note failed", {{"err", noted.error()}});
  }
  auto chunks = storage::outbound_transfer_needs_chunks(db, job.message_id);
  if (chunks && *chunks) {
    if (auto message = storage::set_message_delivered(db, job.message_id, clock); !message) {
      core::log_warn(kLog, "mark delivered attachment envelope failed", {{"err", message.error()}});
      return std::nullopt;
    }
    stream = true;
    return std::nullopt;
  }
  return write_delivered_row(clock, db, job);
}

}  // namespace

std::optional<std::string_view> write_delivered_row(const core::Clock& clock, storage::Storage& db,
                                                    const OutboxJob& job) {
  // The steps below commit together: one commit for the delivered message instead of one each,
  // in the caller's transaction where it holds one (the outcome's writes), else in their own.
  // A step that fails is logged and the others still go in, as they did one by one.
  std::optional<core::Result<storage::Transaction>> tx;
  if (!db.in_transaction()) {
    tx.emplace(db.begin(storage::TransactionKind::Immediate));
    if (!*tx)
      core::log_warn(kLog, "delivered-row transaction failed to start", {{"err", tx->error()}});
  }
  if (auto message = storage::set_message_delivered(db, job.message_id, clock); !message)
    core::log_warn(kLog, "mark delivered failed", {{"err", message.error()}});
  core::log_if_failed(kLog, "clear_device_attempts_of_message",
                      storage::clear_device_attempts_of_message(db, job.message_id));
  auto row = apply_row_result(db, job, RowResult::Delivered, clock);
  if (!row)
    core::log_warn(kLog, "mark outbox delivered failed", {{"err", row.error()}});
  const std::string peer = job.recipient_peer.to_string();
  if (auto seen = storage::mark_contact_seen_by_peer(db, peer, clock); !seen) {
    core::log_debug(kLog, "mark contact seen after ack failed",
                    {{"err", seen.error()}, {"peer_id", peer}});
  }
  // The peer answers again: rows that gave up on it during an outage without the connection
  // closing (so no new connection wakes them) are due again instead of waiting half an hour.
  auto woken = storage::wake_parked_outbox_rows_of_peer(db, peer, clock);
  if (tx && *tx) {
    if (auto committed = (**tx).commit(); !committed) {
      core::log_warn(kLog, "delivered-row commit failed", {{"err", committed.error()}});
      return std::nullopt;
    }
  }
  if (woken && *woken > 0) {
    core::log_info(kLog, "parked outbox rows due again after a delivered message",
                   {{"peer_id", peer}, {"row_count", *woken}});
  }
  if (!row || !*row)
    return std::nullopt;
  return "delivered";
}

std::string outbox_changed_payload(std::string_view chat_id, std::string_view message_id,
                                   std::string_view status,
                                   const std::optional<storage::OutboxStateView>& state) {
  std::string json;
  codec::JsonWriter out(json);
  out.begin_object();
  out.key("chatId");
  out.write_string(chat_id);
  out.key("messageId");
  out.write_string(message_id);
  out.key("status");
  out.write_string(status);
  if (state) {
    out.key("deliveryDiagnostic");
    out.begin_object();
    out.key("state");
    out.write_string(state->state);
    out.key("retry_count");
    out.write_int(state->retry_count);
    out.key("next_retry_at");
    if (state->next_retry_at)
      out.write_string(*state->next_retry_at);
    else
      out.write_null();
    out.key("pending_recipient_count");
    out.write_int(state->pending_recipient_count);
    out.end_object();
  }
  out.end_object();
  return json;
}

void emit_outbox_changed(const UiEventSink& ui_events, storage::Storage& db,
                         std::string_view chat_id, std::string_view message_id,
                         std::string_view status) {
  auto read = storage::outbox_state_for_message(db, message_id);
  const std::optional<storage::OutboxStateView> state = read ? *read : std::nullopt;
  if (!ui_events)
    return;
  try {
    ui_events(kOutboxChangedEvent, outbox_changed_payload(chat_id, message_id, status, state));
  } catch (const std::exception& e) {
    core::log_debug(kLog, "emit outbox-changed failed", {{"err", std::string(e.what())}});
  }
}

namespace {

bool write_outcome(const OutcomeInputs& in, storage::Storage& db, const OutboxJob& job,
                   const FinalOutcome& outcome, bool park) {
  const RowResult result = decide_row_result(outcome, park);
  log_decision(in, job, outcome, result);
  if (result == RowResult::Delivered) {
    // One transaction for the acknowledgement's writes (one commit instead of one per
    // statement); the event follows the commit, so the UI reads what was written.
    auto tx = db.begin(storage::TransactionKind::Immediate);
    bool stream = false;
    const auto status = mark_delivered(in, db, job, std::get<DirectSendOutcome>(outcome), stream);
    if (tx) {
      if (auto committed = tx->commit(); !committed) {
        core::log_warn(kLog, "mark outbox delivered failed", {{"err", committed.error()}});
        return false;
      }
    }
    if (status)
      emit_outbox_changed(in.ui_events, db, job.chat_id, job.message_id, *status);
    return stream;
  }
  // The row as this attempt found it: a wake that reset it while the attempt ran (a route found,
  // a connection opened) has made it due again, and this attempt's stale outcome must not park
  // or delay it after that reset.
  OutboxRowRef ref = row_ref(job);
  if (!job.row_updated_at.empty())
    ref.updated_at_was = job.row_updated_at;
  ref.hold = in.not_now_hold;
  auto changed = apply_row_result(db, ref, result, *in.clock);
  if (changed && !*changed && ref.updated_at_was) {
    core::log_info(kLog, "outbox row changed during its attempt; its outcome is not written",
                   {{"message_id", job.message_id}, {"result", row_result_status(result)}});
  }
  if (!changed || !*changed)
    return false;  // a failed write raises nothing; a row finished meanwhile stays as it is
  if (result == RowResult::Failed) {
    // The message fails with its row; a message another recipient acknowledged keeps its
    // "delivered".
    core::log_if_failed(kLog, "set_message_failed",
                        storage::set_message_failed(db, job.message_id));
  }
  emit_outbox_changed(in.ui_events, db, job.chat_id, job.message_id, row_result_status(result));
  return false;
}

void log_open_failure(const OutboxJob& job, const core::AppError& error) {
  core::log_error(kLog, "outbox open_db failed", {{"err", error}});
  core::log_warn(kLog, "row remains in 'sent' state due to open_db failure — next drain will retry",
                 {{"message_id", job.message_id}});
}

}  // namespace

bool handle_delivery_outcome(const OutcomeInputs& in, const OutboxJob& job,
                             const FinalOutcome& outcome, bool park) {
  if (in.connection != nullptr) {
    bool stream = false;
    auto ran = in.connection->run([&](storage::Storage& db) {
      stream = write_outcome(in, db, job, outcome, park);
      return true;
    });
    if (!ran)
      log_open_failure(job, ran.error());
    return stream;
  }
  auto db = storage::open_db(in.profile_dir);
  if (!db) {
    log_open_failure(job, db.error());
    return false;
  }
  return write_outcome(in, *db, job, outcome, park);
}

}  // namespace halvo::p2p
