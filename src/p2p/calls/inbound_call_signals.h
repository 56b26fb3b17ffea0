// Applying the call signals that reach this profile: signed `CallSignal` records from a peer
// (over the call-signal protocol, a data channel or the live-call mailbox), missed-call notices
// drained from a mailbox, and the ring deadline of the current call.
//
// Who may change a call: a signal is applied only when its signature verifies, its sender key
// belongs to a verified contact that speaks from its own peer or an active device of its
// account, and — for everything but a new offer — that key is the current call's peer and the
// call id is the current call's. A signal naming the right call id from anybody else changes
// nothing (the call manager's `*_from_peer` forms).
//
// Synchronous: opens the profile database for the duration of one signal; the current-call cell
// is locked only around each snapshot or change, never across database or UI work. Never fails:
// every refusal is an outcome (and, where it helps to diagnose, a log line).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/uuid.h"
#include "p2p/base/call_manager.h"
#include "p2p/base/context.h"
#include "records/call_signal.h"
#include "storage/identity.h"

namespace halvo::p2p {

// The current call of the profile, under its lock.
using CallSlotCell = core::Guarded<CallSlot>;

// What applying a signal works on. `session` is a copy taken by the caller (null while the
// profile is locked); it signs the replies.
struct CallSignalScope {
  std::filesystem::path profile_dir;
  const core::Clock& clock;
  CallSlotCell& call;
  const storage::UnlockedSession* session = nullptr;
  UiEventSink ui_events;
};

// The result of one inbound signal: whether it was accepted (the acknowledgement's flag) and the
// signals to send back to its sender (none or one), already signed.
struct CallSignalOutcome {
  bool accepted = false;
  core::Uuid call_id;
  std::vector<records::CallSignal> replies;
};

[[nodiscard]] core::Uuid call_signal_call_id(const records::CallSignalBody& body);

[[nodiscard]] CallSignalOutcome apply_inbound_call_signal(const CallSignalScope& scope,
                                                          std::string_view transport_peer,
                                                          const records::CallSignal& signal);

// Writes the missed call of a drained notice (the caller's signed offer) into the call log:
// direction "inbound", "no_answer", started and ended now. The current call is left alone.
void apply_missed_call_notice(const CallSignalScope& scope, std::string_view sender_peer,
                              const records::CallSignal& signal);

// The caller's end ("hangup" or "no_answer") of a call drained from a mailbox, for a call that is
// not current here and has no row yet: the caller gave up before this device could ring (its
// end took the offer's place in the mailbox), so the call is logged as missed like a notice.
// Nothing happens for a call this device has seen or for any other kind.
void apply_unseen_call_end(const CallSignalScope& scope, std::string_view sender_peer,
                           const records::CallSignal& signal);

// A live offer drained together with its caller's end of the call: the caller gave up before
// this device could ring, so the offer is logged as a missed call like a notice, unless the call
// is current here (it rang already; its end then ends it) or already has a row. It never rings.
void apply_offer_of_ended_call(const CallSignalScope& scope, std::string_view sender_peer,
                               const records::CallSignal& signal);

// Ends the current call with "no_answer" when it has been "calling" or "ringing" for 90 s or more,
// logs it and tells the interface (also when the row could not be stored). Returns the row.
std::optional<CallLogEntry> sweep_expired_calls(const CallSignalScope& scope);

// "app-notification" of kind "call" for an inbound ringing call; nothing for any other call.
void notify_incoming_call(const UiEventSink& ui_events, const ActiveCall& call);

// "call-state-changed" with the current call and the row of the call that just ended.
void emit_call_state_changed(const UiEventSink& ui_events, const std::optional<ActiveCall>& current,
                             const std::optional<CallLogEntry>& ended);

}  // namespace halvo::p2p
