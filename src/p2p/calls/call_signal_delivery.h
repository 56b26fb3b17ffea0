// Outgoing call signals: every route the node has, chosen by the signal's intent.
//
//   the peer is connected              -> a "/halvo/call-signal/1.0.0" request now
//   an ICE candidate                   -> the live-call mailbox only (never dialled for)
//   no dial candidate, or the call has dialled 4 times already
//                                      -> the live-call mailbox, then a missed-call notice
//   otherwise                          -> the live-call mailbox, and a dial; the request goes
//                                         out when the connection comes up
//
// Where the mailbox is the signal's only route (an ICE candidate, no candidate or no dial
// left, a dial refused at once), the asker hears the mailbox host's answer.
//
// A missed-call notice goes at most once per call, and only for an offer that neither reached
// the callee nor went to its mailbox. A signal's asker is answered exactly once: with the
// peer's acknowledgement, or PeerNotReachable / Internal. An outgoing hangup, reject, busy,
// no-answer or no-microphone signal forgets the call's dial count.
//
// Inbound requests on the protocol are applied with apply_inbound_call_signal on the blocking
// pool; its replies are delivered here and the sender gets its acknowledgement.
//
// Runs on the node strand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "libp2p/request_response.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "p2p/link/parked_work.h"
#include "records/call_signal.h"
#include "records/call_signal_ack.h"
#include "records/mailbox_payload.h"

namespace halvo::p2p {

inline constexpr std::string_view kCallSignalMember = "call_signal";
// Dials one call may start before its signals go only to the mailbox.
inline constexpr std::uint8_t kMaxCallDialAttempts = 4;

enum class CallSignalIntent { Invite, Answer, IceCandidate, Terminal };
[[nodiscard]] CallSignalIntent call_signal_intent(const records::CallSignalBody& body) noexcept;
// "Invite", "Answer", "IceCandidate", "Terminal".
[[nodiscard]] std::string_view call_signal_intent_name(CallSignalIntent intent) noexcept;

// One call signal on its way, parked for a dial or in flight.
class CallSignalJob final : public ParkedJob {
 public:
  CallSignalJob(std::optional<CallSignalReply> reply, records::CallSignal signal, PeerId peer);

  void send_now(NodeContext& ctx, std::unique_ptr<ParkedJob> self) override;
  void abandon(const core::AppError& why) noexcept override;
  void answer(core::Result<records::CallSignalAck> result);

  [[nodiscard]] const records::CallSignal& signal() const noexcept { return signal_; }
  [[nodiscard]] const PeerId& peer() const noexcept { return peer_; }
  [[nodiscard]] core::Uuid call_id() const;
  [[nodiscard]] bool has_reply() const noexcept { return reply_.has_value(); }
  // The asker's reply, for a route that answers it instead of this job.
  [[nodiscard]] std::optional<CallSignalReply> take_reply();
  // A copy also went to the callee's live-call mailbox.
  bool mailbox_fallback = false;

 private:
  std::optional<ReplyOnce<core::Result<records::CallSignalAck>>> reply_;
  records::CallSignal signal_;
  PeerId peer_;
};

// The SendCallSignal arm.
Task<void> send_call_signal(NodeContext& ctx, SendCallSignal command);
// The CancelCallSignals arm: parked jobs of the call are dropped, requests in flight answered
// PeerNotReachable; an offer that did not go to the mailbox leaves a missed-call notice.
void cancel_call_signals(NodeContext& ctx, const core::Uuid& call_id);

Task<void> deliver_call_signal(NodeContext& ctx, std::unique_ptr<CallSignalJob> job,
                               std::vector<Multiaddr> extra_addrs);

// Wraps the signal in a live-call mailbox payload (30 s lifetime) and deposits it for the
// peer; false when the payload could not be written. With `reply`, the asker is answered with
// the mailbox host's answer through forward_live_call_reply (live_call_reply.h), or Internal
// when the payload could not be written.
bool deposit_live_call_signal(NodeContext& ctx, const PeerId& peer,
                              const records::CallSignal& signal,
                              std::optional<CallSignalReply> reply = std::nullopt);
// The mailbox message id of a live call signal: the call id, and for an ICE candidate
// ":ice:" and 24 hex digits of a digest of the candidate, so each candidate has its own id.
[[nodiscard]] std::string live_call_signal_message_id(const records::CallSignalBody& body);

// Deposits the offer itself as a "missed_call" notice for the callee, once per call id; any
// other signal does nothing.
void send_missed_call_notice(NodeContext& ctx, const PeerId& peer,
                             const records::CallSignal& signal);

// Mirrors the signal onto the peer's open WebRTC data channel, when it has one; the frame is
// written off the strand. The signal's other routes are taken as well: the peer applies a
// repeat of a signal it has already applied as nothing new.
void mirror_call_signal_on_data_channel(NodeContext& ctx, const PeerId& peer,
                                        const records::CallSignal& signal);
// A call signal that arrived in a data-channel frame from `peer`: applied as a call-signal
// request is, its replies delivered to the peer; the channel carries no acknowledgement.
Task<void> apply_data_channel_call_signal(NodeContext& ctx, PeerId peer,
                                          records::CallSignal signal);

// A call item drained from a mailbox, deposited by `sender`. A fresh live call signal is applied
// as a call-signal request is (its replies go back to the sender); a live offer too old to ring
// and a missed-call notice become a missed call in the call log; any other stale signal is
// dropped. With `caller_ended` (the same drain holds the caller's end of the offer's call), a
// live offer, fresh or not, is logged as a missed call and never rings. Items of other kinds
// are not call items and do nothing here.
Task<void> take_mailbox_call_item(NodeContext& ctx, PeerId sender,
                                  records::MailboxMessagePayloadKind item,
                                  bool caller_ended = false);

// The events of the call-signal behaviour: inbound requests, responses to and failures of the
// node's own requests. False for an event of another member.
Task<bool> handle_call_signal_event(NodeContext& ctx, libp2p::RequestResponseEvent& event);

}  // namespace halvo::p2p
