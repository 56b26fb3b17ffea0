/*
 * Moves a single optional call through its states: a start fills the empty slot, an answer makes
 * the call connected, and finishing takes it out and empties the slot. Each transition checks the
 * call id and, except for finishing, the direction and state before it changes anything, so a late
 * or repeated signal gets an error and leaves the call alone. Forms for peer signals check the
 * sender first and then run the same transition. A finished call is turned into a log row
 * separately, from the text timestamps stored along the way.
 */
#include "p2p/base/call_manager.h"

#include <array>

#include "core/log.h"
#include "core/time.h"
#include "core/try.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo::p2p::calls::manager"};

// Indexed by the numeric value of CallEndReason, so both lists must keep the same order and
// length. NoAnswer is 9, for example, and entry 9 is "no_answer".
constexpr std::array<std::string_view, 15> kReasonTexts = {
    "hangup_local",        "hangup_remote",        "reject_local", "reject_remote", "busy_remote",
    "no_microphone_local", "no_microphone_remote", "peer_offline", "unverified",    "no_answer",
    "identity_mismatch",   "dtls_timeout",         "network_drop", "lock_local",    "error",
};

std::string now_text(const core::Clock& clock) {
  return core::format_rfc3339(clock.wall_now());
}

// The slot's call when it carries exactly this id.
ActiveCall* find_call(CallSlot& slot, std::string_view call_id) {
  // The result points into the slot itself, so changes made through it are changes to the current
  // call, and it must not be used after the slot is reset.
  if (!slot || slot->call_id != call_id) {
    return nullptr;
  }
  return &*slot;
}

bool is(const ActiveCall& call, std::string_view direction, std::string_view state) {
  return call.direction == direction && call.state == state;
}

// Leaves answered_at, remote_sdp and error empty. The start time is stored as text, which expiry
// and the log row parse again later.
ActiveCall new_call(const core::Clock& clock, std::string call_id, std::string chat_id,
                    std::string peer_public_key, std::string peer_device_peer_id,
                    std::string_view direction, std::string_view state) {
  ActiveCall call;
  call.call_id = std::move(call_id);
  call.chat_id = std::move(chat_id);
  call.peer_public_key = std::move(peer_public_key);
  call.peer_device_peer_id = std::move(peer_device_peer_id);
  call.direction = std::string(direction);
  call.state = std::string(state);
  call.started_at = now_text(clock);
  return call;
}

}  // namespace

std::string_view call_end_reason_text(CallEndReason reason) noexcept {
  // The index is not range-checked: the reason must be one of the declared enumerators.
  return kReasonTexts[static_cast<std::size_t>(reason)];
}

// Matches the exact text, case included, and returns nothing for an unknown one. The position
// found is the enumerator's value.
std::optional<CallEndReason> parse_call_end_reason(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kReasonTexts.size(); ++i) {
    if (kReasonTexts[i] == text) {
      return static_cast<CallEndReason>(i);
    }
  }
  return std::nullopt;
}

// The duration counts from the answer to the end. It stays 0 for a call that was never answered or
// when one of the three timestamps does not parse; the row is still produced.
CallLogEntry call_log_entry(const FinishedCall& finished) {
  const ActiveCall& call = finished.call;
  CallLogEntry entry{call.call_id,
                     call.chat_id,
                     call.peer_public_key,
                     call.direction,
                     call.started_at,
                     call.answered_at,
                     finished.ended_at,
                     std::string(call_end_reason_text(finished.reason)),
                     0};
  if (!call.answered_at) {
    return entry;
  }
  auto answered = core::parse_rfc3339(*call.answered_at);
  auto started = core::parse_rfc3339(call.started_at);
  auto ended = core::parse_rfc3339(finished.ended_at);
  if (!answered || !started || !ended) {
    return entry;
  }
  // duration_cast truncates toward zero, as whole seconds of a call are counted.
  auto talk = std::chrono::duration_cast<std::chrono::seconds>(*ended - *answered).count();
  // These are wall-clock times, so a clock set back during the call can put the end before the
  // answer. The time since the start is used then: started 10:00:00, answered 10:00:20 and ended
  // 10:00:15 gives -5, so 15 is recorded. If the end is before the start too, the duration is 0.
  if (talk >= 0) {
    entry.duration_seconds = talk;
    return entry;
  }
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(*ended - *started).count();
  entry.duration_seconds = whole > 0 ? whole : 0;
  return entry;
}

// An occupied slot refuses the new call whatever state the old one is in, so a call has to be
// finished before the next can start. The returned call is a copy; later changes to it do not
// reach the slot.
core::Result<ActiveCall> start_outbound_call(CallSlot& slot, const core::Clock& clock,
                                             std::string call_id, std::string chat_id,
                                             std::string peer_public_key,
                                             std::string peer_device_peer_id) {
  if (slot) {
    return core::fail(core::AppError::Kind::AlreadyInCall);
  }
  slot = new_call(clock, std::move(call_id), std::move(chat_id), std::move(peer_public_key),
                  std::move(peer_device_peer_id), kCallOutbound, kCallCalling);
  log_info(kLog, "call manager started outbound call", {{"call_id", slot->call_id}});
  return *slot;
}

core::Result<ActiveCall> start_inbound_ringing_call(CallSlot& slot, const core::Clock& clock,
                                                    std::string call_id, std::string chat_id,
                                                    std::string peer_public_key,
                                                    std::string peer_device_peer_id,
                                                    std::string offer_sdp) {
  if (slot) {
    return core::fail(core::AppError::Kind::AlreadyInCall);
  }
  ActiveCall call =
      new_call(clock, std::move(call_id), std::move(chat_id), std::move(peer_public_key),
               std::move(peer_device_peer_id), kCallInbound, kCallRinging);
  // The offer is kept with the ringing call, so answering later needs no SDP argument.
  call.remote_sdp = std::move(offer_sdp);
  slot = std::move(call);
  log_info(kLog, "call manager started inbound ringing call", {{"call_id", slot->call_id}});
  return *slot;
}

// Allowed only while an outbound call is still unanswered; once connected, the device is fixed.
core::Result<ActiveCall> repin_call_device(CallSlot& slot, std::string_view call_id,
                                           std::string device_peer_id) {
  ActiveCall* call = find_call(slot, call_id);
  if (call == nullptr) {
    return core::fail(core::AppError::Kind::CallNotFound);
  }
  if (!is(*call, kCallOutbound, kCallCalling)) {
    return core::fail(core::AppError::Kind::IllegalState);
  }
  // Repeating the current device succeeds without a change or a log line, so a duplicate signal
  // does no harm.
  if (call->peer_device_peer_id == device_peer_id) {
    return *call;
  }
  // Logged before the assignment, which overwrites the old device id and moves from the new one.
  log_info(
      kLog, "call manager re-pinned call to another account device",
      {{"call_id", call->call_id}, {"from", call->peer_device_peer_id}, {"to", device_peer_id}});
  call->peer_device_peer_id = std::move(device_peer_id);
  return *call;
}

core::Result<ActiveCall> connect_outbound_call(CallSlot& slot, const core::Clock& clock,
                                               std::string_view call_id, std::string answer_sdp) {
  ActiveCall* call = find_call(slot, call_id);
  if (call == nullptr) {
    return core::fail(core::AppError::Kind::CallNotFound);
  }
  // A second answer fails here, because the first already set the state to connected. The stored
  // answer time and SDP therefore stay those of the first.
  if (!is(*call, kCallOutbound, kCallCalling)) {
    return core::fail(core::AppError::Kind::IllegalState);
  }
  call->state = std::string(kCallConnected);
  call->answered_at = now_text(clock);
  call->remote_sdp = std::move(answer_sdp);
  log_info(kLog, "call manager connected outbound call", {{"call_id", call->call_id}});
  return *call;
}

// The inbound counterpart of connect_outbound_call. It leaves remote_sdp alone, since that already
// holds the caller's offer.
core::Result<ActiveCall> answer_inbound_call(CallSlot& slot, const core::Clock& clock,
                                             std::string_view call_id) {
  ActiveCall* call = find_call(slot, call_id);
  if (call == nullptr) {
    return core::fail(core::AppError::Kind::CallNotFound);
  }
  if (!is(*call, kCallInbound, kCallRinging)) {
    return core::fail(core::AppError::Kind::IllegalState);
  }
  call->state = std::string(kCallConnected);
  call->answered_at = now_text(clock);
  log_info(kLog, "call manager answered inbound call", {{"call_id", call->call_id}});
  return *call;
}

core::Result<FinishedCall> reject_inbound_call(CallSlot& slot, const core::Clock& clock,
                                               std::string_view call_id) {
  ActiveCall* call = find_call(slot, call_id);
  if (call == nullptr) {
    return core::fail(core::AppError::Kind::CallNotFound);
  }
  // finish_call accepts a call in any state, so the limit to ringing inbound calls has to be
  // enforced here.
  if (!is(*call, kCallInbound, kCallRinging)) {
    return core::fail(core::AppError::Kind::IllegalState);
  }
  return finish_call(slot, clock, call_id, CallEndReason::RejectLocal);
}

// Works from any state, connected or not; only the id must match. The finished call is handed to
// the caller, and the slot no longer holds it.
core::Result<FinishedCall> finish_call(CallSlot& slot, const core::Clock& clock,
                                       std::string_view call_id, CallEndReason reason) {
  if (find_call(slot, call_id) == nullptr) {
    return core::fail(core::AppError::Kind::CallNotFound);
  }
  FinishedCall finished{std::move(*slot), now_text(clock), reason};
  // Moving the call out leaves the optional engaged with a moved-from value. Without the reset the
  // slot would still count as occupied and block the next call.
  slot.reset();
  log_info(kLog, "call manager finished call",
           {{"call_id", finished.call.call_id}, {"reason", call_end_reason_text(reason)}});
  return finished;
}

std::optional<FinishedCall> expire_unanswered_call(CallSlot& slot, const core::Clock& clock,
                                                   std::chrono::system_clock::time_point now) {
  // A connected call is never expired, however long it lasts.
  if (!slot || (slot->state != kCallRinging && slot->state != kCallCalling)) {
    return std::nullopt;
  }
  auto started = core::parse_rfc3339(slot->started_at);
  // A start time that does not parse leaves the call in place. For a call started at 12:00:00, a
  // check at 12:01:29 does nothing and one at 12:01:30 ends it. The passed `now` decides this,
  // while the recorded end time comes from the clock.
  if (!started || now - *started < kCallRingTimeout) {
    return std::nullopt;
  }
  // Copied because finish_call takes a view of the id and moves the call, with its id string, out
  // of the slot.
  std::string call_id = slot->call_id;
  auto finished = finish_call(slot, clock, call_id, CallEndReason::NoAnswer);
  if (!finished) {
    return std::nullopt;
  }
  return std::move(*finished);
}

core::Result<void> check_call_signal_sender(const CallSlot& slot, std::string_view call_id,
                                            std::string_view sender_public_key) {
  // A signal from somebody other than the call's peer is answered as for an unknown call, so it
  // neither changes the call nor learns that it exists.
  if (!slot || slot->call_id != call_id || slot->peer_public_key != sender_public_key) {
    return core::fail(core::AppError::Kind::CallNotFound);
  }
  return {};
}

core::Result<ActiveCall> repin_call_device_from_peer(CallSlot& slot,
                                                     std::string_view sender_public_key,
                                                     std::string_view call_id,
                                                     std::string device_peer_id) {
  // The sender is checked before the state, so a stranger gets CallNotFound and never
  // IllegalState, which would reveal that the call exists.
  HALVO_TRY(check_call_signal_sender(slot, call_id, sender_public_key));
  return repin_call_device(slot, call_id, std::move(device_peer_id));
}

core::Result<ActiveCall> connect_outbound_call_from_peer(CallSlot& slot, const core::Clock& clock,
                                                         std::string_view sender_public_key,
                                                         std::string_view call_id,
                                                         std::string answer_sdp) {
  HALVO_TRY(check_call_signal_sender(slot, call_id, sender_public_key));
  return connect_outbound_call(slot, clock, call_id, std::move(answer_sdp));
}

// Like finish_call, this ends the call in any state. The reason is the caller's choice and is not
// checked against the call's direction.
core::Result<FinishedCall> finish_call_from_peer(CallSlot& slot, const core::Clock& clock,
                                                 std::string_view sender_public_key,
                                                 std::string_view call_id, CallEndReason reason) {
  HALVO_TRY(check_call_signal_sender(slot, call_id, sender_public_key));
  return finish_call(slot, clock, call_id, reason);
}

}  // namespace halvo::p2p
