/*
 * Judges WebRTC signals from other peers and settles the requests that carried this node's own
 * signals. A request event is decoded and passed through the gates of
 * evaluate_inbound_webrtc_signal, after which an offer goes on to evaluate_offer and an answer,
 * close, reject or busy may touch a session. A response or an outbound failure is instead matched
 * to its session through route.signal_requests, and a signal embedded in a response passes the
 * same gates as a request. Sessions, offers waiting for TURN, replay state and pending requests
 * all hang off the route of the NodeContext, which other work may change while a coroutine is
 * suspended.
 */
#include "p2p/handlers/webrtc_signal.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <deque>
#include <variant>
#include <vector>

#include "core/active_proxy.h"
#include "core/log.h"
#include "p2p/base/ice_servers.h"
#include "p2p/base/turn_collection.h"
#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/data_sessions.h"
#include "p2p/webrtc/signal_cache.h"
#include "p2p/webrtc/turn_requests.h"
#include "records/signal_signing.h"
#include "storage/contact_lookup.h"
#include "storage/db.h"
#include "storage/devices.h"
#include "webrtc/dtls_fingerprint_signature.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};
using Response = records::WebRtcSignalResponse;

// What the blocking-pool job brings back to the coroutine. The flags start false, so a job that
// ends early, as when the store cannot be opened, yields a refusal and never an acceptance.
struct SenderCheck {
  bool store_open = false;
  bool trusted = false;
  std::vector<IceServerEntry> ice_servers;
  std::deque<TurnCandidate> turn_helpers;
};

// States a session does not come back from; a repeated offer may then replace it instead of being
// refused.
bool terminal(webrtc::IceState state) {
  return state == webrtc::IceState::Failed || state == webrtc::IceState::Closed;
}

// Decides on an offer that has already passed the signature, profile, proxy, contact and freshness
// gates of the caller. An empty result means that start_inbound_answer took the offer over, so the
// caller must not send a response itself.
std::optional<Response> evaluate_offer(
    NodeContext& ctx, const PeerId& sender, const records::WebRtcSignal& signal,
    const records::WebRtcSignalOffer& offer, std::vector<IceServerEntry> ice_servers,
    std::deque<TurnCandidate> turn_helpers, std::optional<libp2p::ResponseChannel> channel,
    bool answer_by_submission, const std::optional<std::string>& hint_turn_peer) {
  const core::Uuid& id = offer.session_id;
  if (offer.protocol_version != 1) {
    return Response::refuse(id, "unsupported_version");
  }
  // The signature is checked against the session id, the SDP and the key that signed the signal,
  // so a description lifted from another session or signed by another key stops here, before any
  // session state is read or changed.
  if (!webrtc::verify_webrtc_dtls_fingerprint(id, offer.sdp, offer.dtls_fingerprint_sig,
                                              signal.sender_public_key)) {
    log_warn(kLog, "inbound webrtc data-channel signal rejected: invalid media identity",
             {{"session_id", id.to_string()}, {"peer_id", sender.to_string()}});
    return Response::refuse(id, "invalid_media_identity");
  }
  auto& route = webrtc_route(ctx);
  if (auto* existing = route.session(id)) {
    const bool own = existing->shared->peer == sender;
    // A dead session is closed and control falls out of the if, so the offer is then handled like
    // a first one. `existing` must not be used after the close.
    if (own && terminal(existing->shared->ice_state.load())) {
      close_webrtc_session(ctx, id);
      log_info(kLog, "terminal inbound webrtc answer session removed for repeated offer",
               {{"session_id", id.to_string()}, {"peer_id", sender.to_string()}});
    } else if (own && existing->cached_answer) {
      log_info(kLog, "repeated webrtc offer answered from cache",
               {{"session_id", id.to_string()}, {"peer_id", sender.to_string()}});
      return Response::accept(id, existing->cached_answer);
    } else {
      // Reached for another peer's session under this id and for the sender's own live session
      // that has no cached answer; both hear the same reason.
      return Response::refuse(id, "session_exists");
    }
  }
  // The lookup goes by session id alone, so the stored peer has to be compared as well: a
  // different sender using the same id is refused.
  if (auto waiting = route.answers_awaiting_turn.find(id);
      waiting != route.answers_awaiting_turn.end()) {
    // Its answer is being prepared: the same sender hears a bare acceptance.
    return waiting->second == sender ? Response::accept(id)
                                     : Response::refuse(id, "session_exists");
  }
  // Placed after the session lookups on purpose: an offer that was already answered can be served
  // from the cache even when there is no way to deliver a new answer.
  if (!channel && !answer_by_submission) {
    return Response::refuse(id, "data_channel_unavailable");
  }
  // On this path the channel carries just the acknowledgement, so it makes no difference whether
  // the offer came with a channel or from a mailbox.
  if (!turn_helpers.empty()) {
    // The answer waits for TURN credentials and then goes out as a signal of its own; the offer
    // is acknowledged now.
    auto refused = collect_turn_for_answer(ctx, sender, offer, std::move(ice_servers),
                                           std::move(turn_helpers), hint_turn_peer);
    if (refused) {
      return Response::refuse(id, *refused);
    }
    return Response::accept(id);
  }
  auto refused = start_inbound_answer(ctx, sender, offer, std::move(ice_servers), channel);
  if (refused) {
    return Response::refuse(id, *refused);
  }
  return std::nullopt;
}

// A session of the sender itself under the signal's id.
DataSession* own_session(NodeContext& ctx, const PeerId& sender, const core::Uuid& id) {
  auto* session = webrtc_route(ctx).session(id);
  // Null stands for an unknown id as well as for a session held with another peer; callers treat
  // the two alike.
  return session && session->shared->peer == sender ? session : nullptr;
}

}  // namespace

// Runs the gates from signature to freshness and then acts on the kind of signal. `ctx`, `sender`
// and `signal` are references used again after the suspension, so the caller must keep them alive
// until the task has finished. An empty result can come from evaluate_offer alone; the other paths
// produce a response.
Task<std::optional<Response>> evaluate_inbound_webrtc_signal(
    NodeContext& ctx, const PeerId& sender, const records::WebRtcSignal& signal,
    std::optional<libp2p::ResponseChannel> channel, bool answer_by_submission,
    std::optional<std::string> hint_turn_peer) {
  const core::Uuid id = records::webrtc_signal_session(signal.body);
  const std::string sid = id.to_string();
  const std::string pid = sender.to_string();
  // Comes first because the contact lookup and the fingerprint check below rely on
  // signal.sender_public_key, which means nothing until the signature holds.
  if (!records::verify_webrtc_signal(signal)) {
    log_warn(kLog, "webrtc-signal signature rejected", {{"session_id", sid}, {"peer_id", pid}});
    co_return Response::refuse(id, "invalid_signature");
  }
  // A missing profile, a failed read and a locked profile all leave this false and end in the same
  // refusal.
  bool unlocked = false;
  if (ctx.profile) {
    auto read = ctx.profile->unlocked();
    unlocked = read && *read;
  }
  if (!unlocked) {
    co_return Response::refuse(id, "profile_locked");
  }
  // Answering would gather ICE candidates and send around the proxy in force.
  if (core::ActiveProxy::instance().current()) {
    log_info(kLog, "inbound webrtc data-channel signal refused: a proxy is in force",
             {{"session_id", sid}, {"peer_id", pid}});
    co_return Response::refuse(id, kWebRtcRefusedUnderProxy);
  }
  // The job runs on another thread, so it takes copies of the directory, key and peer id. The
  // clock is passed as a pointer and has to outlive the job.
  auto work = [dir = ctx.profile_dir, clock = &ctx.clock, key = signal.sender_public_key, pid] {
    SenderCheck check;
    auto db = storage::open_db(dir);
    if (!db) {
      return check;
    }
    check.store_open = true;
    // Only a verified contact, speaking from its own peer or an active device of its account.
    auto contact = storage::verified_contact_by_public_key(*db, key);
    // The outer test is for a failed lookup, the inner one for no such contact; either leaves
    // `trusted` false. A failed device lookup also counts as no, but a sender whose peer id equals
    // the contact's own still passes.
    if (contact && *contact) {
      auto device = storage::is_active_account_device(*db, key, pid);
      check.trusted = (*contact)->second == pid || (device && *device);
    }
    // Loaded whatever the verdict on the sender; a refused signal simply drops both lists.
    check.ice_servers = configured_stun_ice_servers(*db);
    check.turn_helpers = list_turn_helper_nodes(dir, *clock);
    return check;
  };
  auto checking = on_blocking_pool(ctx, std::move(work));
  SenderCheck check = co_await std::move(checking);
  if (!check.store_open) {
    co_return Response::refuse(id, "storage_unavailable");
  }
  if (!check.trusted) {
    log_info(kLog, "inbound webrtc data-channel signal rejected: unverified peer",
             {{"session_id", sid}, {"peer_id", pid}});
    co_return Response::refuse(id, "unverified");
  }
  // Fetched after the co_await. From here to the end nothing suspends, so what is read from the
  // route still holds when it is acted on.
  auto& route = webrtc_route(ctx);
  // Placed behind the trust check, so signals from unverified senders do not reach the replay
  // guard.
  const auto freshness = route.replay_guard.check(sender, signal, ctx.clock.monotonic_now());
  if (freshness == SignalFreshness::Stale) {
    log_info(kLog, "stale webrtc offer dropped", {{"session_id", sid}, {"peer_id", pid}});
    co_return Response::refuse(id, kStaleSignal);
  }
  if (freshness == SignalFreshness::Repeated) {
    // A repeat changes nothing; an offer that was answered gets the same answer again.
    auto* session = own_session(ctx, sender, id);
    // Other kinds of signal, and offers whose answer is not cached, get the bare acceptance below.
    // A repeated close is thus acknowledged without closing anything again.
    const bool offer = std::holds_alternative<records::WebRtcSignalOffer>(signal.body);
    if (offer && session && session->cached_answer) {
      co_return Response::accept(id, session->cached_answer);
    }
    co_return Response::accept(id);
  }
  if (auto* offer = std::get_if<records::WebRtcSignalOffer>(&signal.body)) {
    co_return evaluate_offer(ctx, sender, signal, *offer, std::move(check.ice_servers),
                             std::move(check.turn_helpers), std::move(channel),
                             answer_by_submission, hint_turn_peer);
  }
  if (auto* answer = std::get_if<records::WebRtcSignalAnswer>(&signal.body)) {
    if (!webrtc::verify_webrtc_dtls_fingerprint(id, answer->sdp, answer->dtls_fingerprint_sig,
                                                signal.sender_public_key)) {
      co_return Response::refuse(id, "invalid_media_identity");
    }
    // The sender goes along because the session id by itself does not show whose answer this is. A
    // returned value is the refusal reason, an empty one means the answer was applied.
    auto refused = apply_remote_answer(ctx, sender, *answer);
    if (refused) {
      co_return Response::refuse(id, *refused);
    }
    co_return Response::accept(id);
  }
  if (std::holds_alternative<records::WebRtcSignalIceCandidate>(signal.body)) {
    co_return Response::accept(id);  // candidates travel inside the descriptions
  }
  // close, reject, busy: only the session's own peer may end it.
  if (own_session(ctx, sender, id)) {
    close_webrtc_session(ctx, id);
  }
  co_return Response::accept(id);
}

// Handles one event of the signal protocol. The event is taken by value because its message and
// peer are read again after a co_await, when the caller's own object may be gone.
Task<void> handle_webrtc_signal_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  using E = libp2p::RequestResponseEvent;
  auto& route = webrtc_route(ctx);
  const std::string pid = event.peer.to_string();
  if (auto* inbound = std::get_if<E::Request>(&event.message)) {
    auto signal = records::WebRtcSignal::from_cbor(inbound->request);
    // Without a decoded signal there is no session id to put into a refusal, so the channel is
    // dropped unanswered.
    if (!signal) {
      log_warn(kLog, "inbound webrtc-signal failure",
               {{"peer_id", pid}, {"error", "invalid webrtc signal"}});
      ctx.swarm->request_response().drop_response(inbound->channel);
      co_return;
    }
    auto evaluating = evaluate_inbound_webrtc_signal(ctx, event.peer, *signal, inbound->channel);
    std::optional<Response> response = co_await std::move(evaluating);
    if (!response) {
      co_return;  // the answer follows once gathered
    }
    const bool sent =
        ctx.swarm->request_response().send_response(inbound->channel, response->to_cbor());
    log_debug(kLog, sent ? "webrtc-signal response sent" : "webrtc-signal response send failed",
              {{"session_id", response->session_id.to_string()},
               {"peer_id", pid},
               {"accepted", response->accepted},
               {"reason", response->reason.value_or("")}});
    co_return;
  }
  if (auto* failed = std::get_if<E::InboundFailed>(&event.message)) {
    log_warn(kLog, "inbound webrtc-signal failure",
             {{"peer_id", pid}, {"error", failed->failure.display()}});
    co_return;
  }
  std::uint64_t request_id = 0;
  if (auto* r = std::get_if<E::Response>(&event.message)) {
    request_id = r->request_id;
  } else if (auto* f = std::get_if<E::OutboundFailed>(&event.message)) {
    request_id = f->request_id;
  } else {
    // Remaining kinds of event concern no pending request and need no action.
    co_return;
  }
  // Extracting removes the entry, so each request is settled at most once. An id that is not in
  // the map is ignored.
  auto pending = route.signal_requests.extract(request_id);
  if (pending.empty()) {
    co_return;
  }
  const core::Uuid session_id = pending.mapped();
  std::string failure;
  if (auto* f = std::get_if<E::OutboundFailed>(&event.message)) {
    failure = f->failure.display();
    auto* session = route.session(session_id);
    // Returning here leaves the session open and its queued sends waiting, since the peer may
    // still answer from its mailbox.
    if (session && session->signal_deposited) {
      log_debug(kLog, "webrtc-signal dial failed", {{"err", failure}, {"peer_id", pid}});
      co_return;  // the signal waits in the peer's mailbox
    }
  } else {
    auto response = Response::from_cbor(std::get<E::Response>(event.message).response);
    if (!response) {
      failure = "invalid webrtc-signal response";
    } else if (!response->accepted) {
      failure = "webrtc signaling rejected: " + response->reason.value_or("");
    } else if (response->signal) {
      // The empty channel together with the default answer_by_submission means that a new offer
      // embedded in a response is refused, while an answer is applied normally. An accepted
      // response without a signal skips this branch and leaves `failure` empty.
      auto evaluating = evaluate_inbound_webrtc_signal(ctx, event.peer, *response->signal, {});
      std::optional<Response> applied = co_await std::move(evaluating);
      if (applied && !applied->accepted) {
        log_warn(kLog, "embedded webrtc-signal response rejected",
                 {{"session_id", applied->session_id.to_string()},
                  {"peer_id", pid},
                  {"reason", applied->reason.value_or("")}});
        failure = "webrtc signaling rejected: " + applied->reason.value_or("");
      }
    }
  }
  // `failure` doubles as the flag: empty means nothing went wrong. The test for E::Response keeps
  // an outbound failure with an empty text from settling the cached signal.
  if (failure.empty()) {
    if (std::holds_alternative<E::Response>(event.message)) {
      // The peer took the signal: it is not deposited again.
      settle_cached_signal(route, session_id);
    }
    co_return;
  }
  log_info(kLog, "webrtc data-channel offer not answered",
           {{"session_id", session_id.to_string()}, {"peer_id", pid}, {"err", failure}});
  // The session goes first, then the sends queued for this peer are released with the failure
  // text, so they do not wait on a session that will not open.
  close_webrtc_session(ctx, session_id);
  release_queued_sends(route, event.peer,
                       WebRtcDirectOutcome{WebRtcDirectOutcome::Failed{failure}});
}

}  // namespace halvo::p2p
