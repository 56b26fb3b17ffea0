/*
 * Turns a signed inbound call signal into a change of the current call, a call-log row, interface
 * events and at most one signed reply. A live signal passes the signature, session and contact
 * checks first, then goes by its kind to a step for offers, answers, candidates or ends. Steps
 * that change the call do so under the cell's lock and get back a copy; storage and interface work
 * then uses that copy with the lock released. The missed-call entry points check the signature
 * themselves, leave the current call as it is and only write and announce a row. The sweep takes
 * no signal at all: it ends a call whose ring deadline has passed.
 */
#include "p2p/calls/inbound_call_signals.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/log.h"
#include "core/time.h"
#include "p2p/calls/call_log_store.h"
#include "p2p/calls/call_records_json.h"
#include "p2p/link/ui_events.h"
#include "records/signal_signing.h"
#include "storage/contact_lookup.h"
#include "storage/db.h"
#include "webrtc/dtls_fingerprint_signature.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

using records::CallSignal;
using records::CallSignalBody;

// `accepted` and `replies` are independent: a refused signal can still carry a reply, and an
// accepted one can carry a reply that turns the call down.
CallSignalOutcome outcome(bool accepted, const core::Uuid& id,
                          std::vector<CallSignal> replies = {}) {
  return CallSignalOutcome{accepted, id, std::move(replies)};
}

// Signs with the unlocked session's own key, so callers must have ruled out a null session first;
// apply_inbound_call_signal does that before any step that replies.
CallSignal reply(const storage::UnlockedSession& session, CallSignalBody body) {
  return records::sign_call_signal(session.public_key, session.signing_key, std::move(body));
}

// An exception from the sink ends here as a debug line, so an interface failure can't undo or
// change the outcome of a signal whose call change has already been made. The failure text tells
// apart just the two call events, so a third event sent through here would be logged as an ICE
// candidate failure.
void emit(const UiEventSink& sink, std::string_view event, std::string payload) {
  if (!sink) {
    return;
  }
  try {
    sink(event, std::move(payload));
  } catch (const std::exception& error) {
    log_debug(kLog,
              event == kCallStateChangedEvent ? "emit call-state-changed failed"
                                              : "emit call-ice-candidate failed",
              {{"err", error.what()}});
  }
}

// A copy of the current call; none also when the lock is poisoned.
std::optional<ActiveCall> current_call_snapshot(CallSlotCell& cell) {
  auto locked = cell.lock();
  if (!locked) {
    return std::nullopt;
  }
  // The first dereference opens the lock result, the second reaches the slot. The copy is made
  // before the guard is released, so callers may read it at leisure, but the call may have changed
  // by then; a decision that must hold has to be made again inside with_slot.
  return **locked;
}

// Runs one call-manager step under the lock; a poisoned lock is "runtime lock poisoned".
template <class Step>
auto with_slot(CallSlotCell& cell, Step step) -> decltype(step(std::declval<CallSlot&>())) {
  // The step's return type must be a core::Result, because the poisoned-lock failure is returned
  // through the same type. The lock is held for the whole step, so a step must not lock the cell
  // again, nor do storage or interface work.
  auto locked = cell.lock();
  if (!locked) {
    return core::fail(core::AppError::internal("runtime lock poisoned"));
  }
  return step(**locked);
}

// Ties the media fingerprint in the SDP to this call id and to the sender's key. The error detail
// is dropped: callers only branch on whether the check held.
bool verify_dtls(const core::Uuid& id, const std::string& sdp, const core::Bytes& signature,
                 const std::string& key) {
  return webrtc::verify_call_dtls_fingerprint(id, sdp, signature, key).has_value();
}

// Stores the row of a finished call and announces the end; a row that cannot be stored is
// logged under `store_failed` and the interface still hears of the end.
CallLogEntry log_and_announce(const CallSignalScope& scope, storage::Storage& db,
                              const FinishedCall& finished, std::string_view store_failed) {
  auto stored = record_finished_call(db, finished);
  if (!stored) {
    log_debug(kLog, store_failed, {{"err", stored.error().message()}});
  }
  CallLogEntry row = call_log_entry(finished);
  // The current call is given as none because the caller has just finished it; the ended row
  // travels in the same event, so the interface learns both at once.
  emit_call_state_changed(scope.ui_events, std::nullopt, row);
  return row;
}

// The checks run from who is calling, to whether the media identity is theirs, to whether the line
// is free. An unverified caller is therefore turned away before the current call is looked at, and
// can't learn from a busy reply that a call is going on.
CallSignalOutcome apply_offer(const CallSignalScope& scope, storage::Storage& db,
                              const std::string& peer, const CallSignal& signal,
                              const records::CallSignalOffer& offer) {
  const core::Uuid& id = offer.call_id;
  const std::string id_text = id.to_string();
  const auto& session = *scope.session;
  auto chat = storage::direct_chat_for_verified_sender(db, session.storage_key.view(),
                                                       signal.sender_public_key, peer, scope.clock);
  if (!chat) {
    log_info(kLog, "inbound voice call rejected: unverified peer",
             {{"call_id", id_text}, {"peer_id", peer}});
    // The flag is false, yet a signed reject goes along, so the caller is told why instead of
    // being left to ring out.
    return outcome(
        false, id,
        {reply(session, records::CallSignalReject{id, records::CallRejectReason::Unverified})});
  }
  if (!verify_dtls(id, offer.sdp, offer.dtls_fingerprint_sig, signal.sender_public_key)) {
    log_warn(kLog, "inbound voice call rejected: invalid media identity",
             {{"call_id", id_text}, {"peer_id", peer}});
    // Here the acknowledgement says accepted although no call starts: the sender is a verified
    // contact and the refusal travels in the hangup instead.
    return outcome(
        true, id,
        {reply(session, records::CallSignalHangup{id, records::SignalCloseReason::NetworkDrop})});
  }
  // A repeat of the offer that rings (or was answered) already changes nothing. Only the
  // call's own peer can repeat it; anyone else offering under that id meets a busy line.
  if (auto current = current_call_snapshot(scope.call);
      current && current->call_id == id_text && current->direction == kCallInbound &&
      current->peer_public_key == signal.sender_public_key &&
      (current->state == kCallRinging || current->state == kCallConnected)) {
    log_debug(kLog, "duplicate inbound voice call offer accepted",
              {{"call_id", id_text}, {"peer_id", peer}});
    // Returning without an event matters because one offer can arrive by more than one route. If
    // the mailbox copy follows the direct request, the first makes the phone ring and the second
    // ends here, so there is no second ring or notification.
    return outcome(true, id);
  }
  // The snapshot above was taken under an earlier lock, so the line may have become busy since.
  // Whether the call can start is decided again inside this locked step, and its result is what
  // counts.
  auto ringing = with_slot(scope.call, [&](CallSlot& slot) {
    return start_inbound_ringing_call(slot, scope.clock, id_text, chat->chat_id,
                                      signal.sender_public_key, peer, offer.sdp);
  });
  if (ringing) {
    log_info(kLog, "inbound voice call ringing", {{"call_id", id_text}, {"peer_id", peer}});
    // The state event goes out before the notification, so the interface knows the ringing call by
    // the time it is asked to alert the user.
    emit_call_state_changed(scope.ui_events, *ringing, std::nullopt);
    notify_incoming_call(scope.ui_events, *ringing);
    return outcome(true, id);
  }
  // Only a line in use earns a busy reply. Other failures, such as a poisoned lock, fall through
  // to a plain refusal, since telling the caller "busy" would be untrue.
  if (ringing.error().kind() == core::AppError::Kind::AlreadyInCall) {
    log_info(kLog, "inbound voice call rejected: already in call",
             {{"call_id", id_text}, {"peer_id", peer}});
    return outcome(true, id, {reply(session, records::CallSignalBusy{id})});
  }
  log_debug(kLog, "inbound call offer rejected", {{"err", ringing.error().message()}});
  return outcome(false, id);
}

// The answer's media identity did not verify: the call it names ends (when the sender is that
// call's peer) and the sender is refused.
CallSignalOutcome end_call_on_media_identity_mismatch(const CallSignalScope& scope,
                                                      storage::Storage& db, const std::string& peer,
                                                      const CallSignal& signal,
                                                      const core::Uuid& id) {
  const std::string id_text = id.to_string();
  // The sender's key goes in with the call id, so a bad answer sent by someone other than the
  // call's peer can't end the call. The finish then fails, nothing is logged as a row, and the
  // sender still gets the reject below.
  auto finished = with_slot(scope.call, [&](CallSlot& slot) {
    return finish_call_from_peer(slot, scope.clock, signal.sender_public_key, id_text,
                                 CallEndReason::IdentityMismatch);
  });
  if (finished) {
    (void)log_and_announce(scope, db, *finished, "media identity mismatch call log failed");
    log_info(kLog, "voice call ended: media identity mismatch",
             {{"call_id", id_text}, {"peer_id", peer}});
  } else {
    log_debug(kLog, "media identity mismatch finish ignored",
              {{"err", finished.error().message()}});
  }
  return outcome(true, id,
                 {reply(*scope.session,
                        records::CallSignalReject{id, records::CallRejectReason::Unverified})});
}

CallSignalOutcome apply_answer(const CallSignalScope& scope, storage::Storage& db,
                               const std::string& peer, const CallSignal& signal,
                               const records::CallSignalAnswer& answer) {
  const core::Uuid& id = answer.call_id;
  const std::string id_text = id.to_string();
  // The media identity is checked before the slot is touched, so an answer that fails it is never
  // connected, not even briefly.
  if (!verify_dtls(id, answer.sdp, answer.dtls_fingerprint_sig, signal.sender_public_key)) {
    log_warn(kLog, "remote voice call answer rejected: invalid media identity",
             {{"call_id", id_text}, {"peer_id", peer}});
    return end_call_on_media_identity_mismatch(scope, db, peer, signal, id);
  }
  // The device is not compared: once the call is connected, an answer from a second device of the
  // same contact also counts as a repeat and leaves the call with the device that answered first.
  if (auto current = current_call_snapshot(scope.call);
      current && current->call_id == id_text && current->direction == kCallOutbound &&
      current->state == kCallConnected && current->peer_public_key == signal.sender_public_key) {
    log_debug(kLog, "duplicate remote voice call answer accepted",
              {{"call_id", id_text}, {"peer_id", peer}});
    return outcome(true, id);
  }
  // The callee may answer from another of its devices: the call moves to that device first.
  auto connected = with_slot(scope.call, [&](CallSlot& slot) -> core::Result<ActiveCall> {
    // The move and the connect share one lock, so no other thread sees the call moved but not yet
    // connected. The result of the move is dropped on purpose of order: the connect that follows
    // decides whether the answer is taken.
    if (slot && slot->call_id == id_text && slot->peer_public_key == signal.sender_public_key &&
        slot->peer_device_peer_id != peer) {
      (void)repin_call_device_from_peer(slot, signal.sender_public_key, id_text, peer);
    }
    return connect_outbound_call_from_peer(slot, scope.clock, signal.sender_public_key, id_text,
                                           answer.sdp);
  });
  if (!connected) {
    log_debug(kLog, "remote call answer ignored", {{"err", connected.error().message()}});
    return outcome(false, id);
  }
  log_info(kLog, "outbound voice call connected by remote answer",
           {{"call_id", id_text}, {"peer_id", peer}});
  emit_call_state_changed(scope.ui_events, *connected, std::nullopt);
  return outcome(true, id);
}

// The candidate is handed to the interface and not kept here, so one that arrives before its call
// is current is lost to this step. The outcome is accepted either way.
CallSignalOutcome apply_ice_candidate(const CallSignalScope& scope, const CallSignal& signal,
                                      const records::CallSignalIceCandidate& candidate) {
  const std::string id_text = candidate.call_id.to_string();
  auto current = current_call_snapshot(scope.call);
  // Only the current call's peer feeds its candidates; others are acknowledged and dropped.
  if (current && current->call_id == id_text &&
      current->peer_public_key == signal.sender_public_key) {
    emit(scope.ui_events, kCallIceCandidateEvent,
         call_ice_candidate_payload(CallIceCandidate{
             id_text, candidate.candidate, candidate.sdp_mid, candidate.sdp_m_line_index}));
  }
  return outcome(true, candidate.call_id);
}

CallSignalOutcome apply_remote_call_end(const CallSignalScope& scope, storage::Storage& db,
                                        const std::string& peer, const CallSignal& signal,
                                        const core::Uuid& id, CallEndReason reason) {
  const std::string id_text = id.to_string();
  auto finished = with_slot(scope.call, [&](CallSlot& slot) {
    return finish_call_from_peer(slot, scope.clock, signal.sender_public_key, id_text, reason);
  });
  // Row and event come only from the signal that really ended the call. A late or foreign end
  // fails here and leaves no trace but a debug line, so one call is not announced as ended twice.
  if (!finished) {
    log_debug(kLog, "remote terminal call signal ignored", {{"err", finished.error().message()}});
    return outcome(false, id);
  }
  log_info(kLog, "voice call ended by remote signal",
           {{"call_id", id_text},
            {"peer_id", peer},
            {"reason", std::string(call_end_reason_text(reason))}});
  (void)log_and_announce(scope, db, *finished, "remote call finish log failed");
  return outcome(true, id);
}

// The end of the call a signal reports; none for the signals that set a call up. One arm per
// body kind, so a new kind does not compile until it says whether it ends the call.
struct TerminalReason {
  using Reason = std::optional<CallEndReason>;
  // The exact overloads below win over this template, so it is picked only for a body kind that
  // has no arm, and picking a deleted function stops the build.
  template <class Other>
  Reason operator()(const Other&) const = delete;
  Reason operator()(const records::CallSignalOffer&) const { return std::nullopt; }
  Reason operator()(const records::CallSignalAnswer&) const { return std::nullopt; }
  Reason operator()(const records::CallSignalIceCandidate&) const { return std::nullopt; }
  Reason operator()(const records::CallSignalHangup&) const { return CallEndReason::HangupRemote; }
  Reason operator()(const records::CallSignalReject&) const { return CallEndReason::RejectRemote; }
  Reason operator()(const records::CallSignalBusy&) const { return CallEndReason::BusyRemote; }
  Reason operator()(const records::CallSignalNoMicrophone&) const {
    return CallEndReason::NoMicrophoneRemote;
  }
  // This is the same reason that missed-call rows are written with, so the log reads alike whether
  // the caller's timeout or a notice reported it.
  Reason operator()(const records::CallSignalNoAnswer&) const { return CallEndReason::NoAnswer; }
};

std::optional<CallEndReason> terminal_reason(const CallSignalBody& body) {
  return std::visit(TerminalReason{}, body);
}

}  // namespace

// Works for any kind that has a `call_id` member; a kind added without one fails to compile here.
core::Uuid call_signal_call_id(const CallSignalBody& body) {
  return std::visit([](const auto& kind) { return kind.call_id; }, body);
}

// Callers pass three combinations: a call and no row when a call rings or connects, no call and a
// row when the current call ends, and the untouched current call with a row when some other call
// was missed.
void emit_call_state_changed(const UiEventSink& ui_events, const std::optional<ActiveCall>& current,
                             const std::optional<CallLogEntry>& ended) {
  emit(ui_events, kCallStateChangedEvent, call_state_payload(current, ended));
}

// The sink is called directly, not through emit, because emit's failure text covers only the two
// call events. It needs its own catch for the same reason as there: a throwing interface must not
// disturb the call that already rings.
void notify_incoming_call(const UiEventSink& ui_events, const ActiveCall& call) {
  if (call.direction != kCallInbound || call.state != kCallRinging || !ui_events) {
    return;
  }
  AppNotification notice;
  notice.kind = "call";
  notice.chat_id = call.chat_id;
  notice.call_id = call.call_id;
  // The time is the call's start, not the moment of notifying, so the notification and the call
  // carry the same time.
  notice.created_at = call.started_at;
  notice.silent = false;
  try {
    ui_events(kAppNotificationEvent, app_notification_payload(notice));
  } catch (const std::exception& error) {
    log_debug(kLog, "emit app-notification failed", {{"err", error.what()}});
  }
}

// Order matters: the signature comes first, so a forged signal costs no database work and reaches
// no step. The steps below rely on these checks and do not repeat them; they read the session
// without testing it for null.
CallSignalOutcome apply_inbound_call_signal(const CallSignalScope& scope,
                                            std::string_view transport_peer,
                                            const CallSignal& signal) {
  // The id is read before the signature is checked, so up to that point it serves only the log
  // line and the acknowledgement.
  const core::Uuid id = call_signal_call_id(signal.body);
  const std::string peer(transport_peer);
  if (!records::verify_call_signal(signal)) {
    log_warn(kLog, "call-signal signature rejected",
             {{"call_id", id.to_string()}, {"peer_id", peer}});
    return outcome(false, id);
  }
  // A locked profile has no key to sign a reply with and no storage key for the chat lookup, so
  // the signal is refused without one.
  if (scope.session == nullptr) {
    return outcome(false, id);
  }
  auto db = storage::open_db(scope.profile_dir);
  if (!db) {
    return outcome(false, id);
  }
  // Offers skip the sender check below because apply_offer makes its own: its lookup also yields
  // the chat the call belongs to, and a failure there is answered with a reject instead of
  // silence.
  if (const auto* offer = std::get_if<records::CallSignalOffer>(&signal.body)) {
    return apply_offer(scope, *db, peer, signal, *offer);
  }
  // Everything but an offer concerns a call in progress: its sender must still be a verified
  // contact speaking from one of its own devices.
  if (!storage::check_verified_sender(*db, signal.sender_public_key, peer)) {
    return outcome(false, id);
  }
  if (const auto* answer = std::get_if<records::CallSignalAnswer>(&signal.body)) {
    return apply_answer(scope, *db, peer, signal, *answer);
  }
  if (const auto* candidate = std::get_if<records::CallSignalIceCandidate>(&signal.body)) {
    return apply_ice_candidate(scope, signal, *candidate);
  }
  // The reason has a value here because the three kinds without one (offer, answer, ICE candidate)
  // have already returned. A new kind that maps to no reason must get its own branch above this
  // line, or the dereference has nothing to read.
  return apply_remote_call_end(scope, *db, peer, signal, id, *terminal_reason(signal.body));
}

namespace {

// Writes the inbound "no_answer" row of a call this device never answered; with `only_unseen`
// nothing is written when the call is current or already has a row.
void log_missed_call(const CallSignalScope& scope, const std::string& peer,
                     const CallSignal& signal, const std::string& id_text, bool only_unseen) {
  if (scope.session == nullptr) {
    return;
  }
  // The current call is tested before the database is opened. A call that is ringing or connected
  // here gets its row when it ends, and a missed-call row now would contradict it.
  if (only_unseen) {
    auto current = current_call_snapshot(scope.call);
    if (current && current->call_id == id_text) {
      return;
    }
  }
  auto db = storage::open_db(scope.profile_dir);
  if (!db) {
    return;
  }
  if (only_unseen) {
    auto logged = find_call_log(*db, id_text);
    // A lookup that fails counts as "already has a row": skipping a missed call is preferred over
    // writing "no_answer" on top of the record of a call that may have been answered.
    if (!logged || *logged) {
      return;
    }
  }
  auto chat = storage::direct_chat_for_verified_sender(*db, scope.session->storage_key.view(),
                                                       signal.sender_public_key, peer, scope.clock);
  if (!chat) {
    log_info(kLog, "missed-call notice ignored: unverified peer",
             {{"call_id", id_text}, {"sender_peer", peer}});
    return;
  }
  // This is the time the item is processed, not when the caller rang. A call missed overnight and
  // drained at 08:00 is logged as started and ended at 08:00.
  const std::string now = core::format_rfc3339(scope.clock.wall_now());
  CallLogEntry row{id_text,
                   chat->chat_id,
                   signal.sender_public_key,
                   std::string(kCallInbound),
                   now,
                   std::nullopt,
                   now,
                   std::string(call_end_reason_text(CallEndReason::NoAnswer)),
                   0};
  if (auto stored = upsert_call_log(*db, row); !stored) {
    log_warn(kLog, "missed-call log insert failed",
             {{"err", stored.error().message()}, {"call_id", id_text}});
    // Unlike the end of a current call, a row that can't be stored is not announced: no call state
    // changed, so the row was the only news.
    return;
  }
  log_info(kLog, "missed-call notice drained; inbound missed call logged",
           {{"call_id", id_text}, {"sender_peer", peer}});
  // The call passed as current is read from the cell, because a different call may be going on. If
  // call A is connected while the notice of call B is drained, the event carries A as current and
  // B as ended; passing none would tell the interface that A is over.
  emit_call_state_changed(scope.ui_events, current_call_snapshot(scope.call), row);
}

// The missed-call paths do not go through apply_inbound_call_signal, so without this check a row
// could be written in the name of a key that never signed.
bool missed_call_signature_holds(const CallSignal& signal, const std::string& id_text,
                                 const std::string& peer) {
  if (records::verify_call_signal(signal)) {
    return true;
  }
  log_warn(kLog, "missed-call notice signature rejected",
           {{"call_id", id_text}, {"sender_peer", peer}});
  return false;
}

// The missed call of a signed signal of a call this device has not seen (not current, no row).
void log_unseen_missed_call(const CallSignalScope& scope, std::string_view sender_peer,
                            const CallSignal& signal) {
  const std::string id_text = call_signal_call_id(signal.body).to_string();
  const std::string peer(sender_peer);
  if (missed_call_signature_holds(signal, id_text, peer)) {
    log_missed_call(scope, peer, signal, id_text, true);
  }
}

}  // namespace

void apply_missed_call_notice(const CallSignalScope& scope, std::string_view sender_peer,
                              const CallSignal& signal) {
  const std::string id_text = call_signal_call_id(signal.body).to_string();
  const std::string peer(sender_peer);
  if (!missed_call_signature_holds(signal, id_text, peer)) {
    return;
  }
  if (!std::holds_alternative<records::CallSignalOffer>(signal.body)) {
    log_debug(kLog, "missed-call notice ignored: not an invite",
              {{"call_id", id_text}, {"sender_peer", peer}});
    return;
  }
  // With false, neither the current call nor an existing row holds the write back: a notice is
  // recorded whatever this device knows of the call.
  log_missed_call(scope, peer, signal, id_text, false);
}

void apply_unseen_call_end(const CallSignalScope& scope, std::string_view sender_peer,
                           const CallSignal& signal) {
  // Other kinds return before any signature work. An answer, reject or busy, for instance, says
  // nothing about a caller who gave up.
  if (std::holds_alternative<records::CallSignalHangup>(signal.body) ||
      std::holds_alternative<records::CallSignalNoAnswer>(signal.body)) {
    log_unseen_missed_call(scope, sender_peer, signal);
  }
}

void apply_offer_of_ended_call(const CallSignalScope& scope, std::string_view sender_peer,
                               const CallSignal& signal) {
  // The kind is tested here and not in the shared helper, since that helper also serves hangup and
  // no-answer signals.
  if (std::holds_alternative<records::CallSignalOffer>(signal.body)) {
    log_unseen_missed_call(scope, sender_peer, signal);
  }
}

std::optional<CallLogEntry> sweep_expired_calls(const CallSignalScope& scope) {
  // Declared outside the locked block so that the finished call outlives the lock, and the
  // database and interface work below runs with the cell free.
  std::optional<FinishedCall> expired;
  {
    auto locked = scope.call.lock();
    if (!locked) {
      return std::nullopt;
    }
    // Deciding and finishing in one locked step: an answer that races the sweep either lands
    // first (the call is connected and stays) or finds no call.
    expired = expire_unanswered_call(**locked, scope.clock, scope.clock.wall_now());
  }
  if (!expired) {
    return std::nullopt;
  }
  log_info(kLog, "voice call expired: unanswered backend ring deadline (maintenance sweep)",
           {{"call_id", expired->call.call_id}, {"direction", expired->call.direction}});
  CallLogEntry row = call_log_entry(*expired);
  // Storing is best effort: the call has already left the slot, so whether the database fails to
  // open or the write fails, the event below must still go out or the interface would keep showing
  // a call that is over. The session is not read, so the sweep does not depend on an unlocked
  // profile.
  if (auto db = storage::open_db(scope.profile_dir)) {
    if (auto stored = upsert_call_log(*db, row); !stored) {
      log_debug(kLog, "stale call expiry log failed", {{"err", stored.error().message()}});
    }
  }
  emit_call_state_changed(scope.ui_events, std::nullopt, row);
  return row;
}

}  // namespace halvo::p2p
