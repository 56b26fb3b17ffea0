// The state of the one voice call a profile can have, and the transitions it may take.
//
// Every operation is a plain function over the current-call slot, which the caller holds under
// the profile runtime's mutex: nothing here locks, blocks, starts a task, writes storage or raises
// an event. An operation that fails leaves the slot exactly as it was.
//
// Identifiers are compared byte for byte. Signals that come from the network go through the
// `*_from_peer` forms, which also require the sender's account key to be the call's peer: a
// signal naming the right call id from anybody else is treated as naming no call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/clock.h"

namespace halvo::p2p {

enum class CallEndReason {
  HangupLocal,
  HangupRemote,
  RejectLocal,
  RejectRemote,
  BusyRemote,
  NoMicrophoneLocal,
  NoMicrophoneRemote,
  PeerOffline,
  Unverified,
  NoAnswer,
  IdentityMismatch,
  DtlsTimeout,
  NetworkDrop,
  LockLocal,
  Error,
};

[[nodiscard]] std::string_view call_end_reason_text(CallEndReason reason) noexcept;
[[nodiscard]] std::optional<CallEndReason> parse_call_end_reason(std::string_view text) noexcept;

inline constexpr std::string_view kCallOutbound = "outbound";
inline constexpr std::string_view kCallInbound = "inbound";
inline constexpr std::string_view kCallCalling = "calling";
inline constexpr std::string_view kCallRinging = "ringing";
inline constexpr std::string_view kCallConnected = "connected";

// How long a call may stay "calling" or "ringing" before expiry ends it.
inline constexpr std::chrono::seconds kCallRingTimeout{90};

struct ActiveCall {
  std::string call_id;
  std::string chat_id;
  std::string peer_public_key;
  std::string peer_device_peer_id;
  std::string direction;
  std::string state;
  std::string started_at;
  std::optional<std::string> answered_at;
  std::optional<std::string> remote_sdp;
  std::optional<std::string> error;

  friend bool operator==(const ActiveCall&, const ActiveCall&) = default;
};

using CallSlot = std::optional<ActiveCall>;

struct FinishedCall {
  ActiveCall call;
  std::string ended_at;
  CallEndReason reason;
};

struct CallLogEntry {
  std::string call_id;
  std::string chat_id;
  std::string peer_public_key;
  std::string direction;
  std::string started_at;
  std::optional<std::string> answered_at;
  std::string ended_at;
  std::string end_reason;
  std::int64_t duration_seconds = 0;

  friend bool operator==(const CallLogEntry&, const CallLogEntry&) = default;
};

// The call-log row of a finished call, with its duration in whole seconds.
[[nodiscard]] CallLogEntry call_log_entry(const FinishedCall& finished);

[[nodiscard]] core::Result<ActiveCall> start_outbound_call(CallSlot& slot, const core::Clock& clock,
                                                           std::string call_id, std::string chat_id,
                                                           std::string peer_public_key,
                                                           std::string peer_device_peer_id);
[[nodiscard]] core::Result<ActiveCall> start_inbound_ringing_call(
    CallSlot& slot, const core::Clock& clock, std::string call_id, std::string chat_id,
    std::string peer_public_key, std::string peer_device_peer_id, std::string offer_sdp);
[[nodiscard]] core::Result<ActiveCall> repin_call_device(CallSlot& slot, std::string_view call_id,
                                                         std::string device_peer_id);
[[nodiscard]] core::Result<ActiveCall> connect_outbound_call(CallSlot& slot,
                                                             const core::Clock& clock,
                                                             std::string_view call_id,
                                                             std::string answer_sdp);
[[nodiscard]] core::Result<ActiveCall> answer_inbound_call(CallSlot& slot, const core::Clock& clock,
                                                           std::string_view call_id);
[[nodiscard]] core::Result<FinishedCall> reject_inbound_call(CallSlot& slot,
                                                             const core::Clock& clock,
                                                             std::string_view call_id);
[[nodiscard]] core::Result<FinishedCall> finish_call(CallSlot& slot, const core::Clock& clock,
                                                     std::string_view call_id,
                                                     CallEndReason reason);
// Ends a "calling" or "ringing" call 90 s (or more) after it started; none otherwise. Never fails.
[[nodiscard]] std::optional<FinishedCall> expire_unanswered_call(
    CallSlot& slot, const core::Clock& clock, std::chrono::system_clock::time_point now);

// CallNotFound unless the slot holds `call_id` and `sender_public_key` is that call's peer.
[[nodiscard]] core::Result<void> check_call_signal_sender(const CallSlot& slot,
                                                          std::string_view call_id,
                                                          std::string_view sender_public_key);

// The forms for signals received from a peer: the sender must be the call's peer.
[[nodiscard]] core::Result<ActiveCall> repin_call_device_from_peer(
    CallSlot& slot, std::string_view sender_public_key, std::string_view call_id,
    std::string device_peer_id);
[[nodiscard]] core::Result<ActiveCall> connect_outbound_call_from_peer(
    CallSlot& slot, const core::Clock& clock, std::string_view sender_public_key,
    std::string_view call_id, std::string answer_sdp);
[[nodiscard]] core::Result<FinishedCall> finish_call_from_peer(CallSlot& slot,
                                                               const core::Clock& clock,
                                                               std::string_view sender_public_key,
                                                               std::string_view call_id,
                                                               CallEndReason reason);

}  // namespace halvo::p2p
