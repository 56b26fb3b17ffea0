/*
 * Turns the final outcome of a delivery attempt into a row result and writes that result to the
 * outbox. classify_delivery_ack sorts a peer's answer, decide_row_result combines that class with
 * the caller's park decision, and apply_row_result performs the store write. Final results are
 * written first, then a peer's request for time, and only the remaining pending results are
 * subject to the age check. Store failures are returned to the caller, except for the device
 * attempt record, whose failure is only logged.
 */
#include "p2p/delivery/delivery_outcome.h"

#include <array>
#include <chrono>

#include "core/log.h"
#include "core/log_if_failed.h"
#include "p2p/delivery/peer_pacing.h"
#include "p2p/delivery/retry_schedule.h"
#include "storage/device_affinity.h"
#include "storage/outbox.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::outbox_worker"};

// Refusals that no retry can change.
constexpr std::array<std::string_view, 14> kTerminalReasons = {
    "blocked",
    "not_verified",
    "invalid_envelope",
    "invalid signature",
    "contact not found",
    "contact_not_found",
    "message_id_mismatch",
    "sender_key_mismatch",
    "invalid crypto suite",
    "unsupported_crypto_suite",
    "invalid protocol version",
    "invalid envelope version",
    "unsupported_protocol_version",
    "unsupported_envelope_version",
};

}  // namespace

// The order of the tests matters: an absent route wins over any status, and "received" wins over
// any reason. A refusal with no reason, or with one not listed, is transient, so an unfamiliar
// answer leads to another attempt instead of giving the message up.
AckClass classify_delivery_ack(const DirectSendOutcome& outcome) {
  if (outcome.route_absent)
    return AckClass::RouteAbsent;
  if (outcome.status == "received")
    return AckClass::Delivered;
  if (!outcome.reason)
    return AckClass::TransientRejection;
  const std::string_view reason = *outcome.reason;
  if (reason == "profile_locked")
    return AckClass::RemoteProfileLocked;
  // The match is exact and case-sensitive, which is why spellings such as "contact not found" and
  // "contact_not_found" are both listed.
  for (const auto terminal : kTerminalReasons) {
    if (reason == terminal)
      return AckClass::TerminalRejection;
  }
  return AckClass::TransientRejection;
}

// With the mailbox wanted, no LAN route and no mode left, a missing reason parks the row only
// while offline delivery is disabled. Any remaining mode prevents parking, since a deposit can
// still be made.
bool should_park_until_network_event(bool mailbox_wanted, bool lan_route_active,
                                     std::optional<MailboxMode> mode,
                                     const std::optional<std::string>& reason,
                                     bool offline_delivery_enabled) noexcept {
  return mailbox_wanted && !lan_route_active && !mode &&
         (reason.has_value() || !offline_delivery_enabled);
}

// An error text is no answer from the peer, so a timeout never counts as a refusal for now.
bool is_not_now_refusal(const FinalOutcome& outcome) noexcept {
  const auto* answer = std::get_if<DirectSendOutcome>(&outcome);
  return answer != nullptr && !answer->route_absent && answer->status != "received" &&
         answer->reason && is_not_now_reason(*answer->reason);
}

RowResult decide_row_result(const FinalOutcome& outcome, bool park) {
  // The peer answered: it is there, so the row neither parks nor climbs the retry ladder.
  if (is_not_now_refusal(outcome))
    return RowResult::NotNow;
  const auto* answer = std::get_if<DirectSendOutcome>(&outcome);
  // Stays empty when the outcome is an error text; the checks below use that to tell a failed
  // attempt from an answer.
  const std::optional<AckClass> ack =
      answer ? std::optional<AckClass>(classify_delivery_ack(*answer)) : std::nullopt;
  // Parking replaces only results that would be tried again. With `park` set, a timeout or an
  // absent route becomes Parked, while "received" is still Delivered and "blocked" still Failed. A
  // locked remote profile is left out too and goes to the retry ladder.
  if (park && (!ack || *ack == AckClass::RouteAbsent || *ack == AckClass::TransientRejection))
    return RowResult::Parked;
  if (!ack)
    return RowResult::RetryOnLadder;
  switch (*ack) {
    case AckClass::RouteAbsent:
      return RowResult::ShortRetry;
    case AckClass::RemoteProfileLocked:
    case AckClass::TransientRejection:
      return RowResult::RetryOnLadder;
    case AckClass::TerminalRejection:
      return RowResult::Failed;
    case AckClass::Delivered:
      return RowResult::Delivered;
  }
  return RowResult::RetryOnLadder;
}

std::string_view row_result_status(RowResult result) noexcept {
  switch (result) {
    case RowResult::Failed:
      return "failed";
    case RowResult::Delivered:
      return "delivered";
    // The four results that leave the row waiting share this status, NotNow and Parked included.
    default:
      return "pending";
  }
}

// `hold` keeps its zero default here, so a NotNow result written through the job overload is due
// at once.
OutboxRowRef row_ref(const OutboxJob& job) {
  return {job.row_id, job.message_id, job.retry_count, job.created_at, job.target_device_id};
}

core::Result<bool> apply_row_result(storage::Storage& storage, const OutboxJob& job,
                                    RowResult result, const core::Clock& clock) {
  return apply_row_result(storage, row_ref(job), result, clock);
}

core::Result<bool> apply_row_result(storage::Storage& storage, const OutboxRowRef& job,
                                    RowResult result, const core::Clock& clock) {
  // Read once, so the row's age and its next due time are measured from the same moment.
  const auto now = clock.wall_now();
  // The two final results pass no updated_at_was: a wake during the attempt does not stop them,
  // unlike the pending writes below.
  if (result == RowResult::Delivered)
    return storage::mark_outbox_row_delivered(storage, job.row_id, clock);
  if (result == RowResult::Failed)
    return storage::fail_outbox_row(storage, job.row_id, clock);
  // The peer answered and asked for time: the route works, so the retry count stays and the
  // row is not deferred however old it is.
  if (result == RowResult::NotNow)
    return storage::retry_outbox_row_at(storage, job.row_id, now + job.hold, clock,
                                        job.updated_at_was);
  // The device that failed is passed over by the next drain once it has failed twice.
  if (result == RowResult::RetryOnLadder && job.target_device_id) {
    // This record is kept apart from the row's own write: if it fails, the row is still
    // rescheduled.
    core::log_if_failed(
        kLog, "record_outbox_device_attempt",
        storage::record_outbox_device_attempt(storage, job.message_id, *job.target_device_id,
                                              storage::kDeviceAttemptFailed, std::nullopt, clock));
  }
  const auto age = outbox_row_age_seconds(job.created_at, now);
  // Age outranks the kind of pending result, so an old row is deferred even when it would have
  // been parked or retried shortly.
  if (outbox_row_is_stale(age)) {
    HALVO_TRY_ASSIGN(const bool deferred,
                     storage::defer_outbox_row(storage, job.row_id, clock, job.updated_at_was));
    if (deferred) {
      core::log_info(kLog,
                     "outbox row deferred after prolonged undeliverability; wake-only from now on",
                     {{"message_id", job.message_id}, {"age_hours", *age / 3600}});
    }
    // Returns even when nothing was deferred; falling through would try to give the row a new
    // retry time.
    return deferred;
  }
  if (result == RowResult::RetryOnLadder) {
    // The delay is computed from the count before this failure, while the log reports the count
    // after it: a job read with retry_count 2 logs 3.
    const std::int64_t delay = outbox_retry_delay_seconds(job.retry_count, age);
    HALVO_TRY_ASSIGN(const bool changed, storage::reschedule_outbox_row(
                                             storage, job.row_id, now + std::chrono::seconds(delay),
                                             clock, job.updated_at_was));
    if (changed) {
      core::log_info(kLog, "outbox marked pending for retry",
                     {{"message_id", job.message_id},
                      {"retry_count", job.retry_count + 1},
                      {"next_retry_in_secs", delay}});
    }
    return changed;
  }
  // Only Parked and ShortRetry get this far, waiting 1800 s and 30 s; both use the write that
  // leaves the retry count alone.
  const std::int64_t wait = result == RowResult::Parked ? kParkSeconds : kShortRetrySeconds;
  HALVO_TRY_ASSIGN(const bool changed, storage::retry_outbox_row_at(
                                           storage, job.row_id, now + std::chrono::seconds(wait),
                                           clock, job.updated_at_was));
  if (changed && result == RowResult::Parked) {
    core::log_info(kLog, "outbox parked until strong network event",
                   {{"message_id", job.message_id}, {"retry_in_secs", wait}});
  }
  // False tells the caller that the row was left as it was, so no change should be announced.
  return changed;
}

}  // namespace halvo::p2p
