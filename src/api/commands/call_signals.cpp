/*
 * Carries a voice call through its outbound start, the delivery of its offer and its end, keeping
 * the live call behind CallPort, the stored call log and the page in step.
 * begin_outbound_voice_call must come first; deliver_call_offer then works only on that call and
 * tries the recipient's devices in turn. A call ends in a fixed order: the live call, the log row,
 * the event to the page. Peers hear of it through signed signals, where an offer waits for its
 * reply and a hangup does not.
 */
#include "api/commands/call_signals.h"

#include "api/commands/body_frame.h"
#include "core/log.h"
#include "core/time.h"
#include "core/try.h"
#include "p2p/calls/call_log_store.h"
#include "p2p/calls/call_records_json.h"
#include "records/signal_signing.h"
#include "storage/connect_policy.h"
#include "storage/contact_lookup.h"
#include "storage/delivery_targets.h"
#include "storage/route_ranking.h"
#include "webrtc/dtls_fingerprint_signature.h"

namespace halvo::api {

namespace {

const core::Logger kLog{"halvo::api::commands::call_signals"};

// An address no other device can reach us back on: loopback, unspecified or IPv6 link-local.
bool local_only_address(const address::Multiaddr& addr) {
  // The visitor runs once per component and the result is only ever or-ed, so one local component
  // marks the whole address, wherever it stands.
  bool local = false;
  addr.for_each_component([&](address::Protocol protocol, core::ByteView value) {
    if (protocol == address::Protocol::Ip4 && value.size() == 4) {
      local = local || value[0] == 127 ||
              (value[0] == 0 && value[1] == 0 && value[2] == 0 && value[3] == 0);
    } else if (protocol == address::Protocol::Ip6 && value.size() == 16) {
      bool zero_prefix = true;
      for (std::size_t i = 0; i < 15; ++i) {
        zero_prefix = zero_prefix && value[i] == 0;
      }
      const bool unspecified_or_loopback = zero_prefix && (value[15] == 0 || value[15] == 1);
      // The mask keeps the top two bits of the second byte, which covers fe80 to febf: 0x9f & 0xc0
      // is 0x80 and matches, 0xc0 & 0xc0 is 0xc0 and does not.
      const bool link_local = value[0] == 0xfe && (value[1] & 0xc0) == 0x80;
      local = local || unspecified_or_loopback || link_local;
    }
  });
  return local;
}

records::CallSignal sign(const storage::UnlockedSession& session, records::CallSignalBody body) {
  return records::sign_call_signal(session.public_key, session.signing_key, std::move(body));
}

}  // namespace

core::Result<CallPort*> require_call_port(const CommandContext& context) {
  CallPort* calls = context.port().calls();
  // A missing call port is reported as a locked profile. The pointer handed back is borrowed from
  // the context's port, so the caller must not delete it.
  if (calls == nullptr) {
    return core::fail(core::AppErrorKind::ProfileLocked);
  }
  return calls;
}

std::vector<address::Multiaddr> call_peer_routes(storage::Storage& db, std::string_view peer_id,
                                                 const core::Clock& clock) {
  auto policy = storage::get_connect_policy(db);
  // Routes are a best effort: when the policy or the ranking cannot be read the list is empty, and
  // the callers here still send their signal, just without routes.
  if (!policy) {
    return {};
  }
  auto ranked =
      storage::rank_contact_routes(db, peer_id, storage::connect_policy_lan_only(*policy), clock);
  if (!ranked) {
    return {};
  }
  std::vector<address::Multiaddr> routes;
  for (const std::string& text : *ranked) {
    auto addr = address::Multiaddr::parse(text);
    if (addr && !local_only_address(*addr)) {
      routes.push_back(std::move(*addr));
    }
  }
  return routes;
}

void emit_call_state_changed(const CommandContext& context,
                             const std::optional<p2p::ActiveCall>& current,
                             const std::optional<p2p::CallLogEntry>& ended) {
  context.port().emit("call-state-changed", p2p::call_state_payload(current, ended));
}

core::Result<p2p::CallLogEntry> end_and_report(const CommandContext& context, CallPort& calls,
                                               storage::Storage& db, std::string_view call_id,
                                               p2p::CallEndReason reason) {
  // The live call ends first because its finished record is what the log row is made from. The
  // event comes last, so a page that reads the log on hearing it finds the row.
  HALVO_TRY_ASSIGN(auto finished, calls.end_call(call_id, reason));
  HALVO_TRY_ASSIGN(auto entry, p2p::record_finished_call(db, finished));
  emit_call_state_changed(context, std::nullopt, entry);
  return entry;
}

core::Result<p2p::ActiveCall> begin_outbound_voice_call(const CommandContext& context,
                                                        CallPort& calls,
                                                        const storage::UnlockedSession& session,
                                                        std::string_view chat_id,
                                                        std::string_view peer_public_key) {
  // These three refusals need no store, so they come before it is opened and leave no trace in the
  // call log.
  if (calls.current_call()) {
    return core::fail(core::AppErrorKind::AlreadyInCall);
  }
  if (context.port().proxy_status().enabled) {
    return core::fail(core::AppErrorKind::CallsDisabledByProxy);
  }
  if (peer_public_key == session.public_key) {
    return core::fail(core::AppErrorKind::IllegalState);
  }
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto recipient, storage::direct_chat_recipient(*db, chat_id, peer_public_key));
  // An unverified recipient is never rung, yet the attempt is logged so that it shows in the
  // history. The row carries the same time twice and a zero, as nothing lasted. No live call was
  // begun, so no state event follows.
  if (recipient.trust_status != "verified") {
    const std::string now = core::format_rfc3339(calls.clock().wall_now());
    const p2p::CallLogEntry attempt{
        core::new_uuid_v4(),
        std::string(chat_id),
        recipient.public_key,
        std::string(p2p::kCallOutbound),
        now,
        std::nullopt,
        now,
        std::string(p2p::call_end_reason_text(p2p::CallEndReason::Unverified)),
        0};
    HALVO_TRY(p2p::upsert_call_log(*db, attempt));
    return core::fail(core::AppErrorKind::NotVerified);
  }
  // The call starts out tied to the device found with the recipient; deliver_call_offer may later
  // move it to another one.
  HALVO_TRY_ASSIGN(auto call, calls.begin_outbound_call(core::new_uuid_v4(), std::string(chat_id),
                                                        recipient.public_key, recipient.peer_id));
  log_info(kLog, "starting outbound voice call",
           {{"call_id", call.call_id}, {"peer_id", call.peer_device_peer_id}});
  emit_call_state_changed(context, call, std::nullopt);
  return call;
}

core::Result<void> deliver_call_offer(const CommandContext& context, CallPort& calls,
                                      const storage::UnlockedSession& session,
                                      std::string_view call_id, std::string_view offer_sdp) {
  auto current = calls.current_call();
  // The offer comes in a later command than the start, so the call may have ended or given way to
  // another meanwhile; the id tells them apart. The next test stops an offer for an incoming call
  // or for one that has moved past calling.
  if (!current || current->call_id != call_id) {
    return core::fail(core::AppErrorKind::CallNotFound);
  }
  if (current->direction != p2p::kCallOutbound || current->state != p2p::kCallCalling) {
    return core::fail(core::AppErrorKind::IllegalState);
  }
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  auto id = core::parse_uuid(call_id);
  if (!id) {
    return core::fail(core::AppErrorKind::CallNotFound);
  }
  // The signature covers the call id and the offer text, not the device, so one made before the
  // loop serves each device tried.
  HALVO_TRY_ASSIGN(auto fingerprint_sig,
                   webrtc::sign_call_dtls_fingerprint(*id, offer_sdp, session.signing_key));
  HALVO_TRY_ASSIGN(auto candidates, storage::call_candidate_peers(
                                        *db, current->chat_id, current->peer_device_peer_id,
                                        kCallOfferDevices, calls.clock()));
  // This start value stands when no candidate can be tried at all: the call is then logged as
  // PeerOffline.
  core::AppError last_error(core::AppErrorKind::PeerNotReachable);
  std::optional<std::string> last_tried;
  // Each device ends in one of three ways: an acceptance returns, a refusal ends the call, and a
  // failed send moves on to the next. With devices A, B and C, where A cannot be reached and B
  // accepts, A is sent a hangup, the call moves to B, and C is never tried.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto peer = address::PeerId::parse(candidates[i]);
    if (!peer) {
      continue;
    }
    last_tried = candidates[i];
    // The test is on the position, not on whether a device was tried. If the first id does not
    // parse, the second device gets no hangup posted before it, but the call is still moved to it.
    if (i > 0) {
      // The device left behind stops ringing, so at most one device of the account rings.
      if (address::PeerId::parse(candidates[i - 1])) {
        post_call_signal(calls, *db, session, candidates[i - 1],
                         records::CallSignalHangup{*id, records::SignalCloseReason::Timeout});
      }
      // The call is moved before the offer is sent, so the live state and the page already name
      // the device that is about to ring.
      HALVO_TRY_ASSIGN(auto repinned, calls.record_call_offer(call_id, candidates[i]));
      emit_call_state_changed(context, repinned, std::nullopt);
      log_info(kLog, "call offer falling back to another account device",
               {{"call_id", std::string(call_id)}, {"peer_id", candidates[i]}});
    }
    records::CallSignalOffer offer{*id, std::string(offer_sdp),
                                   core::Bytes(fingerprint_sig.begin(), fingerprint_sig.end()), 1};
    auto reply = calls.send_call_signal(*peer, call_peer_routes(*db, candidates[i], calls.clock()),
                                        sign(session, std::move(offer)), kCallSignalReplyWait);
    if (reply && reply->accepted) {
      log_info(kLog, "outbound voice call offer accepted",
               {{"call_id", std::string(call_id)}, {"peer_id", candidates[i]}});
      return {};
    }
    // A reply without acceptance is a real answer from the account, so no further device is rung,
    // unlike after a failed send.
    if (reply) {
      HALVO_TRY(end_and_report(context, calls, *db, call_id, p2p::CallEndReason::RejectRemote));
      return core::fail(core::AppError::internal("call offer rejected"));
    }
    log_info(kLog, "outbound voice call offer undelivered to this device",
             {{"call_id", std::string(call_id)},
              {"peer_id", candidates[i]},
              {"error", reply.error().message()}});
    last_error = reply.error();
  }
  // An undelivered offer may still wait in the device's live-call mailbox; the hangup follows
  // it there, so a device that comes up within the offer's lifetime does not ring for a call
  // that has already ended here.
  if (last_tried) {
    post_call_signal(calls, *db, session, *last_tried,
                     records::CallSignalHangup{*id, records::SignalCloseReason::Timeout});
  }
  // Only the last device's failure picks the reason: an internal error at the first and an
  // unreachable second give PeerOffline, the reverse order gives Error.
  const auto reason = last_error.kind() == core::AppErrorKind::PeerNotReachable
                          ? p2p::CallEndReason::PeerOffline
                          : p2p::CallEndReason::Error;
  HALVO_TRY(end_and_report(context, calls, *db, call_id, reason));
  return core::fail(std::move(last_error));
}

void post_call_signal(CallPort& calls, storage::Storage& db,
                      const storage::UnlockedSession& session, std::string_view device_peer_id,
                      records::CallSignalBody body) {
  // An id that does not parse drops the signal silently, and the submit reports nothing back, so
  // callers cannot learn whether the hangup arrived.
  auto peer = address::PeerId::parse(device_peer_id);
  if (!peer) {
    return;
  }
  calls.submit_call_signal(*peer, call_peer_routes(db, device_peer_id, calls.clock()),
                           sign(session, std::move(body)));
}

void end_call_for_profile_lock(const CommandContext& context) {
  CallPort* calls = context.port().calls();
  if (calls == nullptr) {
    return;
  }
  // The session is copied before anything ends because the hangup at the bottom needs its signing
  // key. Called once the profile is already locked, this would still end the call but could not
  // tell the peer.
  const std::optional<storage::UnlockedSession> session = context.port().session();
  const std::optional<p2p::ActiveCall> current = calls->current_call();
  if (!current) {
    return;
  }
  // From here on a failure only cuts the work short and is not reported, so locking the profile
  // never depends on it.
  auto finished = calls->end_call(current->call_id, p2p::CallEndReason::LockLocal);
  if (!finished) {
    return;
  }
  log_info(kLog, "voice call ended by profile lock", {{"call_id", current->call_id}});
  auto db = open_profile_store(context);
  if (!db) {
    return;
  }
  // If the row cannot be written, only the event is left out; the hangup below is still posted.
  if (auto entry = p2p::record_finished_call(**db, *finished)) {
    emit_call_state_changed(context, std::nullopt, *entry);
  }
  auto id = core::parse_uuid(current->call_id);
  if (session && id) {
    // The peer is told Normal, while the local log keeps LockLocal as the reason.
    post_call_signal(*calls, **db, *session, current->peer_device_peer_id,
                     records::CallSignalHangup{*id, records::SignalCloseReason::Normal});
  }
}

}  // namespace halvo::api
