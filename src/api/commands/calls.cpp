/*
 * Carries out the page's call commands on the one call that the CallPort holds. The public
 * functions at the end decode the arguments, where a command has some, and hand them to a body in
 * the unnamed namespace, whose Result becomes the answer; the diagnostic command does its work in
 * place. A body that acts on the call gets its session and port from call_scope. For a hang-up, a
 * timeout or a media failure the order is: end the call in the port, write its log row, emit the
 * event, then post a signal to the peer's device without waiting. Whatever that signal needs from
 * the call is therefore read before the end.
 */
#include "api/commands/calls.h"

#include "api/call_port.h"
#include "api/commands/body_frame.h"
#include "api/commands/call_signals.h"
#include "codec/members.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "p2p/base/ice_servers.h"
#include "p2p/calls/call_log_store.h"
#include "p2p/calls/call_records_json.h"
#include "records/signal_signing.h"
#include "webrtc/dtls_fingerprint_signature.h"

namespace halvo::api {

namespace {

const core::Logger kLog{"halvo::api::commands::calls"};
// Lines that originate in the page are logged under this separate name, so they can be told apart
// from the lines this code writes about its own steps.
const core::Logger kFrontendLog{"halvo_call_frontend"};

// Counted in Unicode scalar values, not bytes: as a scalar value takes at most 4 bytes in UTF-8, a
// well-formed message of 800 of them can still be 3200 bytes long.
constexpr std::size_t kDiagnosticChars = 800;

struct BeginCallArgs {
  std::string chat_id;
  std::string peer_public_key;
  // The table is built on the first call and shared afterwards; C++ runs that initialisation once
  // even when several threads arrive together. The quoted names are the keys of the page's
  // request, so changing one changes the interface with the page, while the C++ members can be
  // renamed freely. The other argument structs follow the same pattern.
  static const codec::RecordTable<BeginCallArgs>& codec_table() {
    static const codec::RecordTable<BeginCallArgs> table{
        "BeginCallArgs",
        {codec::field<&BeginCallArgs::chat_id>("chatId"),
         codec::field<&BeginCallArgs::peer_public_key>("peerPublicKey")}};
    return table;
  }
};

// The arguments of begin_call plus the offer, for a page that already has its SDP when it starts
// the call. A page that wants the call id first uses begin_call and then send_call_offer, which
// takes OfferArgs.
struct StartCallArgs {
  std::string chat_id;
  std::string peer_public_key;
  std::string offer_sdp;
  static const codec::RecordTable<StartCallArgs>& codec_table() {
    static const codec::RecordTable<StartCallArgs> table{
        "StartCallArgs",
        {codec::field<&StartCallArgs::chat_id>("chatId"),
         codec::field<&StartCallArgs::peer_public_key>("peerPublicKey"),
         codec::field<&StartCallArgs::offer_sdp>("offerSdp")}};
    return table;
  }
};

struct OfferArgs {
  std::string call_id;
  std::string offer_sdp;
  static const codec::RecordTable<OfferArgs>& codec_table() {
    static const codec::RecordTable<OfferArgs> table{
        "OfferArgs",
        {codec::field<&OfferArgs::call_id>("callId"),
         codec::field<&OfferArgs::offer_sdp>("offerSdp")}};
    return table;
  }
};

struct AnswerArgs {
  std::string call_id;
  std::string answer_sdp;
  static const codec::RecordTable<AnswerArgs>& codec_table() {
    static const codec::RecordTable<AnswerArgs> table{
        "AnswerArgs",
        {codec::field<&AnswerArgs::call_id>("callId"),
         codec::field<&AnswerArgs::answer_sdp>("answerSdp")}};
    return table;
  }
};

struct CallIdArgs {
  std::string call_id;
  static const codec::RecordTable<CallIdArgs>& codec_table() {
    static const codec::RecordTable<CallIdArgs> table{
        "CallIdArgs", {codec::field<&CallIdArgs::call_id>("callId")}};
    return table;
  }
};

struct FailCallArgs {
  std::string call_id;
  std::string reason;
  static const codec::RecordTable<FailCallArgs>& codec_table() {
    static const codec::RecordTable<FailCallArgs> table{
        "FailCallArgs",
        {codec::field<&FailCallArgs::call_id>("callId"),
         codec::field<&FailCallArgs::reason>("reason")}};
    return table;
  }
};

struct CallLogArgs {
  std::string chat_id;
  std::int64_t limit = 0;
  static const codec::RecordTable<CallLogArgs>& codec_table() {
    static const codec::RecordTable<CallLogArgs> table{
        "CallLogArgs",
        {codec::field<&CallLogArgs::chat_id>("chatId"),
         codec::field<&CallLogArgs::limit>("limit")}};
    return table;
  }
};

struct IceCandidateArgs {
  std::string call_id;
  std::string candidate;
  // These two are optional because WebRTC lets a candidate name its media section by mid, by line
  // index or by both. They are passed on to the peer as received, an absent one staying absent.
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_m_line_index;
  static const codec::RecordTable<IceCandidateArgs>& codec_table() {
    static const codec::RecordTable<IceCandidateArgs> table{
        "IceCandidateArgs",
        {codec::field<&IceCandidateArgs::call_id>("callId"),
         codec::field<&IceCandidateArgs::candidate>("candidate"),
         codec::field<&IceCandidateArgs::sdp_mid>("sdpMid"),
         codec::field<&IceCandidateArgs::sdp_m_line_index>("sdpMLineIndex")}};
    return table;
  }
};

struct IceOutcomeArgs {
  std::string peer_id;
  std::string call_id;
  bool connected = false;
  static const codec::RecordTable<IceOutcomeArgs>& codec_table() {
    static const codec::RecordTable<IceOutcomeArgs> table{
        "IceOutcomeArgs",
        {codec::field<&IceOutcomeArgs::peer_id>("peerId"),
         codec::field<&IceOutcomeArgs::call_id>("callId"),
         codec::field<&IceOutcomeArgs::connected>("connected")}};
    return table;
  }
};

struct PeerArgs {
  std::string peer_id;
  static const codec::RecordTable<PeerArgs>& codec_table() {
    static const codec::RecordTable<PeerArgs> table{"PeerArgs",
                                                    {codec::field<&PeerArgs::peer_id>("peerId")}};
    return table;
  }
};

struct DiagnosticArgs {
  std::string level;
  std::string message;
  static const codec::RecordTable<DiagnosticArgs>& codec_table() {
    static const codec::RecordTable<DiagnosticArgs> table{
        "DiagnosticArgs",
        {codec::field<&DiagnosticArgs::level>("level"),
         codec::field<&DiagnosticArgs::message>("message")}};
    return table;
  }
};

// What every body that changes the call starts from.
struct CallScope {
  // Held by value, so the body keeps its own session object for signing while it waits for the
  // node.
  storage::UnlockedSession session;
  // Borrowed from the program, not owned. The null default is only a placeholder: call_scope sets
  // it, and the bodies dereference it without a check.
  CallPort* calls = nullptr;
};

// The session is checked before the port, so when both are missing the page sees the session's
// error. Both must be there before a body touches the call.
core::Result<CallScope> call_scope(const CommandContext& context) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(CallPort * calls, require_call_port(context));
  return CallScope{std::move(session), calls};
}

// The current call when it carries exactly `call_id`.
core::Result<p2p::ActiveCall> checked_call(CallPort& calls, std::string_view call_id) {
  // What comes back is a snapshot, not a handle: the call can change or end right after this line,
  // so the port's later steps take the call id again. The ids are compared as text, so another
  // spelling of the same UUID, for example in upper case, counts as a different call.
  auto current = calls.current_call();
  if (!current || current->call_id != call_id) {
    return core::fail(core::AppErrorKind::CallNotFound);
  }
  return std::move(*current);
}

// A malformed id gives the same CallNotFound as an id that matches no call, so the page has one
// error to handle for both.
core::Result<core::Uuid> call_uuid(std::string_view call_id) {
  auto id = core::parse_uuid(call_id);
  if (!id) {
    return core::fail(core::AppErrorKind::CallNotFound);
  }
  return *id;
}

// The first `chars` Unicode scalar values of `text`; a cut never splits a UTF-8 sequence.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  // Each round takes one byte and then the continuation bytes (10xxxxxx) that follow it. For "aéb"
  // with chars = 2, the first round takes 'a' (i = 1), the second takes 0xC3 and then 0xA9 (i =
  // 3), and the result is the 3 bytes of "aé". A shorter text comes back whole. The view points
  // into `text`, which must outlive it.
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < chars; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) {
      ++i;
    }
  }
  return text.substr(0, i);
}

// Registers the call and answers with its id without sending anything to the peer; the offer
// follows in a send_call_offer command that carries this id.
core::Result<std::string> begin_call_body(CommandContext& context, const BeginCallArgs& args) {
  HALVO_TRY_ASSIGN(auto scope, call_scope(context));
  HALVO_TRY_ASSIGN(auto call, begin_outbound_voice_call(context, *scope.calls, scope.session,
                                                        args.chat_id, args.peer_public_key));
  return call.call_id;
}

core::Result<std::string> start_call_body(CommandContext& context, const StartCallArgs& args) {
  HALVO_TRY_ASSIGN(auto scope, call_scope(context));
  HALVO_TRY_ASSIGN(auto call, begin_outbound_voice_call(context, *scope.calls, scope.session,
                                                        args.chat_id, args.peer_public_key));
  // The call is already registered at this point, so a failed delivery answers with the error
  // instead of the id.
  HALVO_TRY(deliver_call_offer(context, *scope.calls, scope.session, call.call_id, args.offer_sdp));
  return call.call_id;
}

core::Result<void> send_call_offer_body(CommandContext& context, const OfferArgs& args) {
  HALVO_TRY_ASSIGN(auto scope, call_scope(context));
  return deliver_call_offer(context, *scope.calls, scope.session, args.call_id, args.offer_sdp);
}

core::Result<void> answer_call_body(CommandContext& context, const AnswerArgs& args) {
  HALVO_TRY_ASSIGN(auto scope, call_scope(context));
  CallPort& calls = *scope.calls;
  // Checked before anything else is done with the call: with the proxy on, the answer is refused
  // before it is signed or sent, and the call keeps its state.
  if (context.port().proxy_status().enabled) {
    return core::fail(core::AppErrorKind::CallsDisabledByProxy);
  }
  HALVO_TRY_ASSIGN(auto call, checked_call(calls, args.call_id));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto id, call_uuid(args.call_id));
  // Two signatures go out with an answer. This one ties the DTLS fingerprint in the SDP to this
  // call's id under the profile's signing key; sign_call_signal below then signs the whole body
  // that contains it.
  HALVO_TRY_ASSIGN(auto fingerprint_sig, webrtc::sign_call_dtls_fingerprint(
                                             id, args.answer_sdp, scope.session.signing_key));
  records::CallSignalAnswer answer{id, args.answer_sdp,
                                   core::Bytes(fingerprint_sig.begin(), fingerprint_sig.end())};
  auto signal = records::sign_call_signal(scope.session.public_key, scope.session.signing_key,
                                          std::move(answer));
  auto peer = address::PeerId::parse(call.peer_device_peer_id);
  if (!peer) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  // Waits for the peer's reply, because the call may become connected only once the peer has
  // accepted the answer. The local state is left alone until then, so answer_call comes after both
  // checks of the reply.
  auto reply =
      calls.send_call_signal(*peer, call_peer_routes(*db, call.peer_device_peer_id, calls.clock()),
                             std::move(signal), kCallSignalReplyWait);
  if (!reply) {
    // No reply means the peer cannot be reached, so the call ends as a network drop with its log
    // row and event. The page then gets the error of the send; if ending the call fails, it gets
    // that error instead.
    HALVO_TRY(end_and_report(context, calls, *db, args.call_id, p2p::CallEndReason::NetworkDrop));
    return core::fail(reply.error());
  }
  // A reply that refuses the answer is a different case from no reply: the device was reached, so
  // the call is not logged as a network drop, and the page gets an internal error.
  if (!reply->accepted) {
    return core::fail(core::AppError::internal("call answer rejected"));
  }
  log_info(kLog, "voice call answer accepted",
           {{"call_id", args.call_id}, {"peer_id", call.peer_device_peer_id}});
  HALVO_TRY_ASSIGN(auto connected, calls.answer_call(args.call_id));
  emit_call_state_changed(context, connected, std::nullopt);
  return {};
}

// hangup_call and reject_call: the call ends first; the peer's device is told afterwards.
core::Result<void> end_by_user(CommandContext& context, std::string_view call_id, bool reject) {
  HALVO_TRY_ASSIGN(auto scope, call_scope(context));
  CallPort& calls = *scope.calls;
  // Taken before the call ends, because afterwards the port no longer reports it as current and
  // the peer's device id for the signal would be lost.
  const std::optional<p2p::ActiveCall> before = calls.current_call();
  // The port's own reject or hang-up is used here rather than end_and_report, which needs an end
  // reason from its caller. If the port refuses the id, nothing is recorded, emitted or sent.
  HALVO_TRY_ASSIGN(auto finished, reject ? calls.reject_call(call_id) : calls.hangup_call(call_id));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  // The row is written before the event goes out because the event carries it as `ended`.
  HALVO_TRY_ASSIGN(auto entry, p2p::record_finished_call(*db, finished));
  emit_call_state_changed(context, std::nullopt, entry);
  if (before) {
    log_info(kLog, reject ? "voice call reject requested" : "voice call hangup requested",
             {{"call_id", std::string(call_id)}});
    HALVO_TRY_ASSIGN(auto id, call_uuid(call_id));
    // Both arms are wrapped in CallSignalBody because a conditional expression needs one common
    // type, and the reject and hang-up records are different types.
    records::CallSignalBody body = reject ? records::CallSignalBody{records::CallSignalReject{
                                                id, records::CallRejectReason::UserDeclined}}
                                          : records::CallSignalBody{records::CallSignalHangup{
                                                id, records::SignalCloseReason::Normal}};
    post_call_signal(calls, *db, scope.session, before->peer_device_peer_id, std::move(body));
  }
  return {};
}

core::Result<void> timeout_call_body(CommandContext& context, const CallIdArgs& args) {
  HALVO_TRY_ASSIGN(auto scope, call_scope(context));
  CallPort& calls = *scope.calls;
  HALVO_TRY_ASSIGN(auto call, checked_call(calls, args.call_id));
  // Only a call that nobody has answered yet can time out. If the page's timer fires just after
  // the call has connected, the command gets IllegalState and the conversation goes on.
  if (call.state != p2p::kCallCalling && call.state != p2p::kCallRinging) {
    return core::fail(core::AppErrorKind::IllegalState);
  }
  // Parsed while the call is still untouched, so an id that cannot be put into the signal fails
  // the command before the call ends.
  HALVO_TRY_ASSIGN(auto id, call_uuid(args.call_id));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY(end_and_report(context, calls, *db, args.call_id, p2p::CallEndReason::NoAnswer));
  log_info(kLog, "voice call timed out without answer",
           {{"call_id", args.call_id}, {"direction", call.direction}});
  // `call` is the copy from checked_call, so the peer's device id is still at hand although the
  // call itself has ended.
  post_call_signal(calls, *db, scope.session, call.peer_device_peer_id,
                   records::CallSignalNoAnswer{id});
  return {};
}

core::Result<void> no_microphone_body(CommandContext& context, const CallIdArgs& args) {
  HALVO_TRY_ASSIGN(auto scope, call_scope(context));
  CallPort& calls = *scope.calls;
  HALVO_TRY_ASSIGN(auto call, checked_call(calls, args.call_id));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  // The call ends on this side first, so the page is free of it whether or not the peer's device
  // can be told.
  HALVO_TRY(
      end_and_report(context, calls, *db, args.call_id, p2p::CallEndReason::NoMicrophoneLocal));
  log_info(kLog, "voice call ended: no local microphone", {{"call_id", args.call_id}});
  HALVO_TRY_ASSIGN(auto id, call_uuid(args.call_id));
  post_call_signal(calls, *db, scope.session, call.peer_device_peer_id,
                   records::CallSignalNoMicrophone{id});
  return {};
}

core::Result<void> fail_call_body(CommandContext& context, const FailCallArgs& args) {
  HALVO_TRY_ASSIGN(auto scope, call_scope(context));
  CallPort& calls = *scope.calls;
  HALVO_TRY_ASSIGN(auto call, checked_call(calls, args.call_id));
  // One reason from the page becomes two values: the end reason for the local call log and the
  // close reason sent to the peer. "dtls_timeout" gives DtlsTimeout in the log and the more
  // general Timeout in the signal; "network_drop" gives NetworkDrop in both. Any other text, the
  // empty one included, is refused before the call is changed, so the initial values here are
  // never used.
  p2p::CallEndReason end_reason{};
  records::SignalCloseReason hangup_reason{};
  if (args.reason == "dtls_timeout") {
    end_reason = p2p::CallEndReason::DtlsTimeout;
    hangup_reason = records::SignalCloseReason::Timeout;
  } else if (args.reason == "network_drop") {
    end_reason = p2p::CallEndReason::NetworkDrop;
    hangup_reason = records::SignalCloseReason::NetworkDrop;
  } else {
    return core::fail(core::AppErrorKind::IllegalState);
  }
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY(end_and_report(context, calls, *db, args.call_id, end_reason));
  log_info(kLog, "voice call media failed", {{"call_id", args.call_id}, {"reason", args.reason}});
  HALVO_TRY_ASSIGN(auto id, call_uuid(args.call_id));
  post_call_signal(calls, *db, scope.session, call.peer_device_peer_id,
                   records::CallSignalHangup{id, hangup_reason});
  return {};
}

// More than a read: asking for the current call is also what clears one that has rung past its
// deadline. That clean-up is done as far as it can be, and a failure in it never fails the query.
core::Result<std::optional<p2p::ActiveCall>> get_current_call_body(CommandContext& context) {
  HALVO_TRY_ASSIGN(auto scope, call_scope(context));
  CallPort& calls = *scope.calls;
  if (auto expired = calls.expire_stale_call()) {
    const p2p::ActiveCall& call = expired->call;
    log_info(kLog, "voice call expired: unanswered backend ring deadline",
             {{"call_id", call.call_id}, {"direction", call.direction}});
    auto db = open_profile_store(context);
    if (!db) {
      // Without the store there is no row to show and no signal to post, but the call is gone from
      // the port all the same, so the page is still told that there is no current call.
      emit_call_state_changed(context, std::nullopt, std::nullopt);
    } else {
      auto entry = p2p::record_finished_call(**db, *expired);
      if (!entry) {
        log_debug(kLog, "stale call expiry log failed", {{"err", entry.error().message()}});
        // The event goes out without a row when writing it failed. The store is open, though, so
        // the peer's device is still sent its no-answer signal below.
        emit_call_state_changed(context, std::nullopt, std::nullopt);
      } else {
        emit_call_state_changed(context, std::nullopt, *entry);
      }
      auto id = core::parse_uuid(call.call_id);
      // The session is asked for again rather than taken from `scope`, so the signal is left out
      // if the port has none by now.
      auto session = context.port().session();
      if (session && id) {
        post_call_signal(calls, **db, *session, call.peer_device_peer_id,
                         records::CallSignalNoAnswer{*id});
      }
    }
  }
  // Read after the expiry, so the expired call is not returned; the result is empty unless another
  // call has been registered.
  return calls.current_call();
}

core::Result<std::vector<p2p::CallLogEntry>> list_call_log_body(CommandContext& context,
                                                                const CallLogArgs& args) {
  // Reading the log needs the unlocked profile and its store but no call port, so call_scope is
  // not used and no current call is required.
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return p2p::select_call_log(*db, args.chat_id, args.limit);
}

core::Result<void> ice_candidate_body(CommandContext& context, const IceCandidateArgs& args) {
  HALVO_TRY_ASSIGN(auto scope, call_scope(context));
  CallPort& calls = *scope.calls;
  HALVO_TRY_ASSIGN(auto call, checked_call(calls, args.call_id));
  // Trimming serves this test only; the candidate is sent exactly as the page gave it. An empty
  // candidate, which WebRTC uses to mark the end of gathering, is refused as well and does not
  // reach the peer.
  if (core::trim_unicode(args.candidate).empty()) {
    return core::fail(core::AppErrorKind::IllegalState);
  }
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto id, call_uuid(args.call_id));
  auto signal = records::sign_call_signal(
      scope.session.public_key, scope.session.signing_key,
      records::CallSignalIceCandidate{id, args.candidate, args.sdp_mid, args.sdp_m_line_index});
  // The signal is signed and submitted here instead of through post_call_signal, which silently
  // drops a signal for a device id that does not parse. Here the page gets PeerNotReachable.
  auto peer = address::PeerId::parse(call.peer_device_peer_id);
  if (!peer) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  calls.submit_call_signal(*peer, call_peer_routes(*db, call.peer_device_peer_id, calls.clock()),
                           std::move(signal));
  return {};
}

// The node's list for the peer. When the node gives none in time, the STUN list alone: the
// profile's STUN setting, as the node would have started from, else the built-in server.
core::Result<std::vector<p2p::IceServerEntry>> ice_servers_body(CommandContext& context,
                                                                const PeerArgs& args) {
  auto peer = address::PeerId::parse(args.peer_id);
  if (!peer) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  // The port is taken straight from the context, so a program without one answers PeerNotReachable
  // rather than the ProfileLocked of require_call_port.
  CallPort* calls = context.port().calls();
  if (calls == nullptr) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  // Three outcomes: an error goes to the page, a list is returned as it is, and an empty optional
  // means the node gave no list in time and leads to the STUN fallback below.
  HALVO_TRY_ASSIGN(auto answer, calls->call_ice_servers(std::move(*peer)));
  if (answer) {
    return std::move(*answer);
  }
  auto db = open_profile_store(context);
  return db ? p2p::configured_stun_ice_servers(*db) : p2p::default_stun_ice_servers();
}

// The id only has to be a valid UUID; it is not compared with the current call, so a report that
// arrives after the call has ended still reaches the node. That is also why the page sends the
// peer id itself.
core::Result<void> ice_outcome_body(CommandContext& context, const IceOutcomeArgs& args) {
  HALVO_TRY(require_unlocked(context));
  auto peer = address::PeerId::parse(args.peer_id);
  if (!peer) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  HALVO_TRY_ASSIGN(auto id, call_uuid(args.call_id));
  // Without a port the report is dropped and the command still succeeds, since the page can do
  // nothing about it.
  if (CallPort* calls = context.port().calls()) {
    calls->report_call_media_ice_outcome(std::move(*peer), id, args.connected);
  }
  return {};
}

// Writes the shape of WebRTC's RTCIceServer, so the page can hand the list to its peer connection.
// `urls` is an array even for a single address; a missing username or credential leaves its key
// out instead of writing null, as is usual for STUN entries.
void write_ice_servers(codec::JsonWriter& writer, const std::vector<p2p::IceServerEntry>& list) {
  writer.begin_array();
  for (const auto& entry : list) {
    writer.begin_object();
    writer.key("urls");
    writer.begin_array();
    for (const auto& url : entry.urls) {
      writer.write_string(url);
    }
    writer.end_array();
    if (entry.username) {
      writer.key("username");
      writer.write_string(*entry.username);
    }
    if (entry.credential) {
      writer.key("credential");
      writer.write_string(*entry.credential);
    }
    writer.end_object();
  }
  writer.end_array();
}

void write_call_or_null(codec::JsonWriter& writer, const std::optional<p2p::ActiveCall>& call) {
  if (call) {
    // active_call_json returns finished JSON, so it goes in raw; write_string would turn the
    // object into a quoted string.
    writer.write_raw(p2p::active_call_json(*call));
  } else {
    writer.write_null();
  }
}

void write_call_log(codec::JsonWriter& writer, const std::vector<p2p::CallLogEntry>& rows) {
  writer.begin_array();
  for (const auto& row : rows) {
    writer.write_raw(p2p::call_log_entry_json(row));
  }
  writer.end_array();
}

// Gives write_string the same form as the other writers, a free function of writer and value, so
// that it can be passed to answer_value.
void write_text(codec::JsonWriter& writer, const std::string& text) {
  writer.write_string(text);
}

}  // namespace

void begin_call(CommandContext& context, const shell::InvokeRequest& request,
                shell::Responder& responder) {
  // When the arguments do not decode, args_or_reject deals with the responder itself, so there is
  // nothing to do in the other case here; answering again would give one request two answers. The
  // commands below rely on the same rule.
  auto args = args_or_reject<BeginCallArgs>(request, responder);
  if (args) {
    answer_value(responder, begin_call_body(context, *args), write_text);
  }
}

void start_call(CommandContext& context, const shell::InvokeRequest& request,
                shell::Responder& responder) {
  auto args = args_or_reject<StartCallArgs>(request, responder);
  if (args) {
    answer_value(responder, start_call_body(context, *args), write_text);
  }
}

void send_call_offer(CommandContext& context, const shell::InvokeRequest& request,
                     shell::Responder& responder) {
  auto args = args_or_reject<OfferArgs>(request, responder);
  if (args) {
    answer_void(responder, send_call_offer_body(context, *args));
  }
}

void answer_call(CommandContext& context, const shell::InvokeRequest& request,
                 shell::Responder& responder) {
  auto args = args_or_reject<AnswerArgs>(request, responder);
  if (args) {
    answer_void(responder, answer_call_body(context, *args));
  }
}

void hangup_call(CommandContext& context, const shell::InvokeRequest& request,
                 shell::Responder& responder) {
  auto args = args_or_reject<CallIdArgs>(request, responder);
  if (args) {
    // The flag is the only difference from reject_call: false ends the call through the port's
    // hangup_call and sends a Normal hang-up, true goes through reject_call and sends a
    // UserDeclined reject.
    answer_void(responder, end_by_user(context, args->call_id, false));
  }
}

void reject_call(CommandContext& context, const shell::InvokeRequest& request,
                 shell::Responder& responder) {
  auto args = args_or_reject<CallIdArgs>(request, responder);
  if (args) {
    answer_void(responder, end_by_user(context, args->call_id, true));
  }
}

void timeout_call(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder) {
  auto args = args_or_reject<CallIdArgs>(request, responder);
  if (args) {
    answer_void(responder, timeout_call_body(context, *args));
  }
}

void no_microphone_call(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder) {
  auto args = args_or_reject<CallIdArgs>(request, responder);
  if (args) {
    answer_void(responder, no_microphone_body(context, *args));
  }
}

void fail_call(CommandContext& context, const shell::InvokeRequest& request,
               shell::Responder& responder) {
  auto args = args_or_reject<FailCallArgs>(request, responder);
  if (args) {
    answer_void(responder, fail_call_body(context, *args));
  }
}

void get_current_call(CommandContext& context, const shell::InvokeRequest& /*request*/,
                      shell::Responder& responder) {
  answer_value(responder, get_current_call_body(context), write_call_or_null);
}

void list_call_log(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder) {
  auto args = args_or_reject<CallLogArgs>(request, responder);
  if (args) {
    answer_value(responder, list_call_log_body(context, *args), write_call_log);
  }
}

void send_call_ice_candidate(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder) {
  auto args = args_or_reject<IceCandidateArgs>(request, responder);
  if (args) {
    answer_void(responder, ice_candidate_body(context, *args));
  }
}

void get_call_ice_servers(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder) {
  // Taken before the arguments are decoded, so the logged time covers the whole command up to the
  // answer, including the wait for the node. A request with bad arguments returns before
  // log_timing and leaves no timing line.
  const auto start = std::chrono::steady_clock::now();
  auto args = args_or_reject<PeerArgs>(request, responder);
  if (!args) {
    return;
  }
  auto servers = ice_servers_body(context, *args);
  log_timing("get_call_ice_servers", start, servers.has_value());
  answer_value(responder, servers, write_ice_servers);
}

void report_call_media_ice_outcome(CommandContext& context, const shell::InvokeRequest& request,
                                   shell::Responder& responder) {
  auto args = args_or_reject<IceOutcomeArgs>(request, responder);
  if (args) {
    answer_void(responder, ice_outcome_body(context, *args));
  }
}

void log_call_media_diagnostic(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder) {
  auto args = args_or_reject<DiagnosticArgs>(request, responder);
  if (!args) {
    return;
  }
  // A view into args->message, so `args` has to live until both the log and the port have used it.
  // The cut limits how much text one request can add to either of them.
  const std::string_view message = first_chars(args->message, kDiagnosticChars);
  // Only "warn" gets its own log level; any other text, "error" included, is logged as info. The
  // port below still receives the level as the page wrote it.
  if (args->level == "warn") {
    log_warn(kFrontendLog, "call media frontend diagnostic", {{"message", std::string(message)}});
  } else {
    log_info(kFrontendLog, "call media frontend diagnostic", {{"message", std::string(message)}});
  }
  // No session is required, so diagnostics are taken while the profile is locked too. Without a
  // port the line goes to the log alone, and the page gets the same null answer.
  if (CallPort* calls = context.port().calls()) {
    calls->append_call_media_diagnostic(args->level, message);
  }
  resolve_null(responder);
}

}  // namespace halvo::api
