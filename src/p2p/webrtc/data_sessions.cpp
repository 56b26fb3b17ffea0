/*
 * Carries a data session from its first offer or answer to its end. open_webrtc_data_session and
 * start_inbound_answer register the session and give the slow gathering to the workers, whose
 * result returns as an event to handle_session_event, which signs and sends the signal. Later
 * events mark the channel open, flush the sends queued for the peer, or end the session. The
 * route's tables are changed on the strand; worker jobs and stack callbacks report through the
 * shared record and the poster. A session may end between two events, so handlers look it up by id
 * and do nothing when it is missing.
 */
#include "p2p/webrtc/data_sessions.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "core/log.h"
#include "p2p/base/published_tables.h"
#include "p2p/base/sdp_turn_peers.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/link/ui_events.h"
#include "p2p/webrtc/data_channel_handlers.h"
#include "p2p/webrtc/delivery_receipts.h"
#include "p2p/webrtc/session_config.h"
#include "p2p/webrtc/signal_cache.h"
#include "p2p/webrtc/signal_deposit.h"
#include "p2p/webrtc/signal_submission.h"
#include "p2p/webrtc/turn_requests.h"
#include "p2p/webrtc/webrtc_workers.h"
#include "records/signal_signing.h"
#include "records/webrtc_signal_response.h"
#include "webrtc/dtls_fingerprint_signature.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::webrtc"};

// Carries id and peer as values, so an event that outlives its session can still be matched
// against the map and dropped.
NodeCommand session_event(const DataSessionShared& s, auto what) {
  return WebRtcSessionEventBox{
      std::make_shared<WebRtcSessionEvent>(WebRtcSessionEvent{s.session_id, s.peer, what})};
}

// In these states failed_session_class gives the session up even if its channel is still marked
// open; other ICE states leave it running.
bool terminal(webrtc::IceState state) {
  return state == webrtc::IceState::Failed || state == webrtc::IceState::Closed;
}

// The connection of `role` with the callbacks that report to the node; they hold only the
// session's shared record (weakly), the poster, the waiters and the text of the session's TURN
// nodes.
core::Result<std::shared_ptr<webrtc::PeerConnection>> make_connection(
    WebRtcRoute& route, const std::shared_ptr<DataSessionShared>& shared,
    const std::vector<IceServerEntry>& ice_servers, SessionRole role,
    const std::vector<PeerId>& turn_peers) {
  webrtc::PeerConnectionConfig config = data_session_config(role, ice_servers);
  // Rendered once and captured by value: the callbacks run on the stack's threads and must not
  // read the session's lists, which belong to the strand.
  const std::string relays = configured_relays_text(turn_peers);
  webrtc::PeerConnectionCallbacks callbacks;
  std::weak_ptr<DataSessionShared> weak = shared;
  auto poster = route.poster;
  auto waiters = route.waiters;
  callbacks.ice_state = [weak, poster, relays](webrtc::IceState state) {
    auto s = weak.lock();
    if (!s) {
      return;
    }
    // Stored before the event is posted, because the strand judges the session by this field. A
    // ChannelClosed event handled ahead of the ICE event then already sees the terminal state.
    s->ice_state.store(state);
    log_info(kLog, "native webrtc ICE state changed",
             {{"session_id", s->session_id.to_string()},
              {"peer_id", s->peer.to_string()},
              {"ice_state", webrtc::ice_state_text(state)},
              {"configured_relays", relays}});
    poster->post(session_event(*s, WebRtcSessionEvent::IceChanged{state}));
  };
  callbacks.local_candidate = [weak](const webrtc::IceCandidateInfo& candidate) {
    if (auto s = weak.lock()) {
      log_info(kLog, "native webrtc ICE local candidate gathered",
               {{"session_id", s->session_id.to_string()},
                {"peer_id", s->peer.to_string()},
                {"candidate_typ", candidate.type},
                {"candidate_protocol", candidate.protocol}});
    }
  };
  callbacks.gathering_complete = [weak] {
    if (auto s = weak.lock()) {
      log_info(kLog, "native webrtc ICE local gathering complete",
               {{"session_id", s->session_id.to_string()}, {"peer_id", s->peer.to_string()}});
    }
  };
  callbacks.selected_pair = [weak, relays](const std::string& pair) {
    if (auto s = weak.lock()) {
      log_info(kLog, "native webrtc ICE candidate pair selected",
               {{"session_id", s->session_id.to_string()},
                {"peer_id", s->peer.to_string()},
                {"candidate_pair", pair},
                {"configured_relays", relays}});
    }
  };
  // This is how the answering side gets its channel, which the offerer creates. The offerer
  // attaches its own channel in open_webrtc_data_session.
  callbacks.data_channel = [weak, poster, waiters](std::shared_ptr<webrtc::DataChannel> channel) {
    if (auto s = weak.lock()) {
      (void)attach_data_channel(s, std::move(channel), poster, waiters);
    }
  };
  auto made = webrtc::PeerConnection::create(std::move(config), std::move(callbacks));
  if (!made) {
    return core::fail(made.error());
  }
  return std::shared_ptr<webrtc::PeerConnection>(std::move(*made));
}

// Closing waits for the stack's threads; it runs off the strand. When the route's workers refuse
// the job, the connection is closed here: a bounded wait on the strand, not a connection left
// open.
void close_in_background(WebRtcRoute& route, std::shared_ptr<webrtc::PeerConnection> connection) {
  if (!connection) {
    return;
  }
  // The job's capture takes the pointer away, so a second one is kept here; without it a refused
  // job would leave nothing to close.
  auto held = connection;
  auto posted = post_webrtc_work(*route.workers,
                                 [connection = std::move(connection)] { connection->close(); });
  if (!posted) {
    log_warn(kLog, "webrtc connection closed on the node strand",
             {{"err", posted.error().message()}});
    held->close();
  }
}

// A missing profile, a failed session() call and an empty session all come out as ProfileLocked,
// so callers have one case to handle.
core::Result<storage::UnlockedSession> unlocked_session(NodeContext& ctx) {
  if (!ctx.profile) {
    return core::fail(core::AppError(core::AppErrorKind::ProfileLocked));
  }
  auto session = ctx.profile->session();
  if (!session || !*session) {
    return core::fail(core::AppError(core::AppErrorKind::ProfileLocked));
  }
  return std::move(**session);
}

// The session's own relay peers: the peer ids of its TURN nodes (texts that do not parse are left
// out), each once.
std::vector<PeerId> own_relay_peers(const std::vector<TurnNodeUrls>& turn_nodes) {
  // Keeps the order of first appearance: nodes A, B, A give A, B. Recording a relay twice would
  // count one outcome twice in the route health.
  std::vector<PeerId> peers;
  for (const TurnNodeUrls& node : turn_nodes) {
    auto peer = PeerId::parse(node.turn_peer_id);
    if (peer && std::find(peers.begin(), peers.end(), *peer) == peers.end()) {
      peers.push_back(*peer);
    }
  }
  return peers;
}

// Adds the TURN nodes the peer's SDP names in its TURN-peer lines to the session's relay peers.
// The lines come from the peer: texts that are no peer id are left out, and a TURN node already
// recorded is not recorded twice.
void add_remote_relay_peers(DataSession& session, std::string_view remote_sdp) {
  for (const std::string& text : parse_sdp_turn_peers(remote_sdp)) {
    auto peer = PeerId::parse(text);
    if (peer && std::find(session.relay_peers.begin(), session.relay_peers.end(), *peer) ==
                    session.relay_peers.end()) {
      session.relay_peers.push_back(*peer);
    }
  }
}

// The signed signal for a local description of the session.
core::Result<records::WebRtcSignal> sign_description(NodeContext& ctx, const core::Uuid& id,
                                                     const std::string& sdp, bool offer) {
  // The identity is fetched anew for each signal, since the profile may have been locked while
  // candidates were gathered; the signal then fails with ProfileLocked.
  auto identity = unlocked_session(ctx);
  if (!identity) {
    return core::fail(identity.error());
  }
  // The SDP signed here is the same text that goes into the signal, so a caller that annotates it
  // has to do so before this call.
  auto signature = webrtc::sign_webrtc_dtls_fingerprint(id, sdp, identity->signing_key);
  if (!signature) {
    return core::fail(signature.error());
  }
  core::Bytes sig(signature->begin(), signature->end());
  records::WebRtcSignalBody body =
      offer ? records::WebRtcSignalBody{records::WebRtcSignalOffer{id, sdp, std::move(sig), 1}}
            : records::WebRtcSignalBody{records::WebRtcSignalAnswer{id, sdp, std::move(sig)}};
  return records::sign_webrtc_signal(identity->public_key, identity->signing_key, std::move(body));
}

void fail_queued_sends(WebRtcRoute& route, const PeerId& peer, const std::string& text) {
  release_queued_sends(route, peer, WebRtcDirectOutcome{WebRtcDirectOutcome::Failed{text}});
}

// Signs the gathered offer, has it admitted, caches it and submits it. A failure at any of these
// steps, or in gathering, closes the session and fails the sends queued for the peer, which would
// otherwise wait for a session that cannot open.
Task<void> on_offer_gathered(NodeContext& ctx, const core::Uuid& id,
                             core::Result<std::string> sdp) {
  auto& route = webrtc_route(ctx);
  auto* session = route.session(id);
  // The session may have been closed while the worker was gathering; its offer is then dropped.
  if (!session) {
    co_return;
  }
  // Copied, because closing the session destroys the record it is read from while the queued sends
  // still have to be failed by peer.
  const PeerId peer = session->shared->peer;
  auto signal = sdp ? sign_description(ctx, id, annotate_sdp_turn_peers(*sdp, session->turn_nodes),
                                       /*offer=*/true)
                    : core::Result<records::WebRtcSignal>(core::fail(sdp.error()));
  if (!signal) {
    log_warn(kLog, "outbound webrtc data-channel offer failed",
             {{"session_id", id.to_string()},
              {"peer_id", peer.to_string()},
              {"err", signal.error().message()}});
    close_webrtc_session(ctx, id);
    fail_queued_sends(route, peer, signal.error().message());
    co_return;
  }
  // Admission comes before caching, so that a refused signal is not kept for a later deposit.
  if (auto refused = admit_webrtc_signal(route, peer, *signal, SignalIntent{})) {
    log_warn(kLog, "connection manager rejected WebRTC signaling submission",
             {{"peer_id", peer.to_string()},
              {"session_id", id.to_string()},
              {"signal_intent", "InitialOffer"},
              {"reason", *refused}});
    close_webrtc_session(ctx, id);
    fail_queued_sends(route, peer, "webrtc signaling rejected: " + std::string(*refused));
    co_return;
  }
  // Both values are copied before the co_await: other work on the strand may erase the session
  // while this coroutine is suspended, and the pointer is not used afterwards.
  const auto hints = session->transport_hints;
  const std::size_t ice_count = session->ice_server_count;
  // Cached before submission, so the entry already exists if the peer takes the signal while the
  // submission is awaited. If the submission fails, close_webrtc_session settles the entry.
  cache_sent_signal(route, peer, *signal, hints, ctx.clock.monotonic_now());
  auto submitting = submit_webrtc_signal(ctx, id, *signal, SignalIntent{}, hints);
  std::optional<std::string> failed = co_await std::move(submitting);
  if (failed) {
    close_webrtc_session(ctx, id);
    fail_queued_sends(route, peer, *failed);
    co_return;
  }
  // The log counts one server as not being TURN: 3 servers give 2, and 1 gives 0. The test for
  // zero keeps the unsigned subtraction from wrapping.
  log_info(kLog, "outbound webrtc data-channel offer queued",
           {{"session_id", id.to_string()},
            {"peer_id", peer.to_string()},
            {"ice_server_count", ice_count},
            {"turn_server_count", ice_count > 0 ? ice_count - 1 : 0}});
}

// Sends the answer one of two ways: as the response to the offer's open request when answer_due
// holds its channel, or as a signal of its own when answer_by_submission is set. With neither set
// no answer is owed, and a repeated event ends here.
Task<void> on_answer_gathered(NodeContext& ctx, const core::Uuid& id,
                              core::Result<std::string> sdp) {
  auto& route = webrtc_route(ctx);
  auto* session = route.session(id);
  if (!session || (!session->answer_due && !session->answer_by_submission)) {
    co_return;
  }
  // The channel is taken out of the session before anything can close it. close_webrtc_session
  // drops a response that is still due, which would use up the request before the refusal below
  // could be sent on it.
  const std::optional<libp2p::ResponseChannel> channel = session->answer_due;
  session->answer_due.reset();
  session->answer_by_submission = false;
  const PeerId peer = session->shared->peer;
  auto signal = sdp ? sign_description(ctx, id, annotate_sdp_turn_peers(*sdp, session->turn_nodes),
                                       /*offer=*/false)
                    : core::Result<records::WebRtcSignal>(core::fail(sdp.error()));
  if (!signal) {
    log_warn(kLog, "inbound webrtc data-channel offer failed to create native answer",
             {{"session_id", id.to_string()},
              {"peer_id", peer.to_string()},
              {"err", signal.error().message()}});
    close_webrtc_session(ctx, id);
    // An offer from a mailbox has no open request to refuse, so in that case the session just
    // ends.
    if (channel) {
      (void)ctx.swarm->request_response().send_response(
          *channel,
          records::WebRtcSignalResponse::refuse(id, "data_channel_unavailable").to_cbor());
    }
    co_return;
  }
  session->cached_answer = *signal;
  const auto hints = session->transport_hints;
  cache_sent_signal(route, peer, *signal, hints, ctx.clock.monotonic_now());
  if (!channel) {
    // The offer came from a mailbox: its request is long gone, so the answer is a signal of its
    // own to the offerer, admitted like every signal this node sends.
    const SignalIntent intent{WebRtcSignalIntent::InitialAnswer, 0};
    if (auto refused = admit_webrtc_signal(route, peer, *signal, intent)) {
      log_warn(kLog, "connection manager rejected WebRTC signaling submission",
               {{"peer_id", peer.to_string()},
                {"session_id", id.to_string()},
                {"signal_intent", signal_intent_text(intent)},
                {"reason", *refused}});
      close_webrtc_session(ctx, id);
      co_return;
    }
    log_info(kLog, "webrtc mailbox offer answered; depositing answer",
             {{"session_id", id.to_string()}, {"sender_peer", peer.to_string()}});
    auto submitting = submit_webrtc_signal(ctx, id, *signal, intent, hints);
    std::optional<std::string> failed = co_await std::move(submitting);
    if (failed) {
      log_warn(kLog, "webrtc-signal answer not sent",
               {{"session_id", id.to_string()}, {"peer_id", peer.to_string()}, {"err", *failed}});
      close_webrtc_session(ctx, id);
    }
    co_return;
  }
  log_info(kLog, "inbound webrtc answer (STUN-only, no TURN node) attached to ack",
           {{"session_id", id.to_string()}, {"peer_id", peer.to_string()}});
  // A response that cannot be sent is logged and the session stays. If its channel does not open,
  // the session counts as failed after the open time-out of 390 s.
  if (!ctx.swarm->request_response().send_response(
          *channel, records::WebRtcSignalResponse::accept(id, *signal).to_cbor())) {
    log_warn(kLog, "webrtc-signal response send failed",
             {{"session_id", id.to_string()}, {"peer_id", peer.to_string()}});
  }
}

// Records in the presence registry that a channel of the peer opened (`opened`), or, when the
// peer has no open channel left, that its WebRTC route is gone; the node handle reads the peers
// with an open channel from there.
void publish_webrtc_peer(NodeContext& ctx, const WebRtcRoute& route, const PeerId& peer,
                         const core::Uuid* opened) {
  // When a channel goes, withdraw_transport has to run first: the route is cleared only once
  // chat_transports has no entry for the peer, so a peer with a second open channel stays
  // published.
  auto registry = ctx.state.published->presence->lock();
  if (!registry) {
    return;
  }
  const std::string text = peer.to_string();
  if (opened != nullptr) {
    (*registry)->note_webrtc_channel_open(text, opened->to_string(), ctx.clock.wall_now());
  } else if (!route.chat_transports.contains(text)) {
    (void)(*registry)->clear_route(text, kPresenceRouteWebRtc);
  }
}

// Marks the session open, resets what earlier failures left behind for the peer, publishes the new
// transport and then sends what was queued. The flag is set before the queue is flushed, so new
// sends can already find this session.
void on_channel_opened(NodeContext& ctx, const core::Uuid& id) {
  auto& route = webrtc_route(ctx);
  auto* session = route.session(id);
  if (!session) {
    return;
  }
  const PeerId peer = session->shared->peer;
  session->shared->channel_open.store(true);
  auto& entries = route.chat_transports[peer.to_string()];
  // Any entry of this session is removed before the new one is added, so a repeated open event
  // updates the time instead of listing the session twice.
  std::erase_if(entries, [&](const ChatTransportEntry& e) { return e.session_id == id; });
  entries.push_back(ChatTransportEntry{id, ctx.clock.wall_now()});
  // One opened channel clears the peer's history: a cool-down from another session ends early and
  // the count of open attempts starts from zero.
  route.cooldowns.erase(peer);
  route.open_attempts.erase(peer);
  // Each relay recorded for the session is credited, its own as well as those named in the peer's
  // SDP; the selected candidate pair is not consulted.
  for (const PeerId& relay : session->relay_peers) {
    const auto record = ctx.state.webrtc.turn_route_health.record(
        peer, relay, turn::WebRtcTurnOutcome::Open, ctx.state.network_epoch);
    log_turn_health_record(peer, relay, record, turn::WebRtcTurnOutcome::Open);
  }
  publish_webrtc_peer(ctx, route, peer, &id);
  emit_chat_transport_changed(ctx, peer);
  log_info(kLog, "webrtc data-channel opened",
           {{"session_id", id.to_string()},
            {"peer_id", peer.to_string()},
            {"relay_peer_count", session->relay_peers.size()}});
  // The queue leaves the map before the first write, and its sends go out in the order in which
  // they were queued.
  auto queued = route.queued.extract(peer);
  if (queued.empty()) {
    return;
  }
  for (auto& send : queued.mapped()) {
    webrtc_direct_request(ctx, *session, std::move(send));
  }
}

// The dial that the session's own signal waited for failed: a signal that waits in the peer's
// mailbox keeps the session (the peer may drain it), any other ends it and fails the sends
// queued behind it.
void signal_undelivered(NodeContext& ctx, const core::Uuid& id, const PeerId& peer,
                        const std::string& error) {
  auto& route = webrtc_route(ctx);
  auto* session = route.session(id);
  // Both id and peer have to match, so a failed dial to one peer cannot end a session held with
  // another.
  if (!session || session->shared->peer != peer) {
    return;
  }
  log_debug(kLog, "webrtc-signal dial failed", {{"err", error}, {"peer_id", peer.to_string()}});
  if (session->signal_deposited) {
    return;
  }
  close_webrtc_session(ctx, id);
  fail_queued_sends(route, peer, error);
}

// Removes one session from the peer's list and the key with the last one. With sessions A and B
// open, withdrawing A keeps the key; withdrawing B then erases it, which publish_webrtc_peer reads
// as no open channel left.
void withdraw_transport(WebRtcRoute& route, const PeerId& peer, const core::Uuid& id) {
  auto it = route.chat_transports.find(peer.to_string());
  if (it == route.chat_transports.end()) {
    return;
  }
  std::erase_if(it->second, [&](const ChatTransportEntry& e) { return e.session_id == id; });
  if (it->second.empty()) {
    route.chat_transports.erase(it);
  }
}

}  // namespace

// Registers an offering session and starts gathering. Success means that the job was accepted, not
// that an offer exists: the offer, or the error in making it, arrives later as OfferGathered. On
// an error no session is left in the map.
core::Result<void> open_webrtc_data_session(NodeContext& ctx, const PeerId& peer,
                                            std::vector<Multiaddr> addrs,
                                            std::vector<IceServerEntry> ice_servers,
                                            std::optional<records::MailboxTransportHints> hints,
                                            std::vector<TurnNodeUrls> turn_nodes) {
  auto& route = webrtc_route(ctx);
  // The identity is not used here, but a locked profile could not sign the offer later, so it is
  // refused before a connection is made.
  auto identity = unlocked_session(ctx);
  if (!identity) {
    return core::fail(identity.error());
  }
  if (route.sessions.size() >= kMaxWebRtcSessions) {
    return core::fail(core::AppError::internal("webrtc data session limit reached"));
  }
  const core::Uuid id = core::Uuid::random_v4();
  auto shared = std::make_shared<DataSessionShared>(id, peer);
  std::vector<PeerId> relay_peers = own_relay_peers(turn_nodes);
  auto connection = make_connection(route, shared, ice_servers, SessionRole::Offerer, relay_peers);
  if (!connection) {
    return core::fail(connection.error());
  }
  // The channel has to exist before create_offer, since an SDP offer describes the data channels'
  // transport only if one has been requested by then.
  auto channel = (*connection)->create_data_channel(std::string(kDataChannelLabel));
  if (!channel) {
    close_in_background(route, *connection);
    return core::fail(channel.error());
  }
  (void)attach_data_channel(shared, *channel, route.poster, route.waiters);
  // Events posted by the callbacks so far wait for the strand, which this function holds without
  // suspending, so their handlers will find the session in the map.
  route.sessions[id] = DataSession{shared,
                                   *connection,
                                   ctx.clock.monotonic_now(),
                                   SessionRole::Offerer,
                                   std::move(addrs),
                                   std::nullopt,
                                   std::nullopt,
                                   false};
  route.sessions[id].transport_hints = std::move(hints);
  route.sessions[id].ice_server_count = ice_servers.size();
  route.sessions[id].relay_peers = std::move(relay_peers);
  route.sessions[id].turn_nodes = std::move(turn_nodes);
  // Gathering waits for every candidate (and the STUN answers): off the strand.
  auto gathering =
      post_webrtc_work(*route.workers, [connection = *connection, poster = route.poster, shared] {
        // The job owns the connection and the shared record, so closing the session meanwhile does
        // not free them under it. A failed create_offer travels inside the event, which leaves
        // on_offer_gathered as the one place that handles both results.
        auto sdp = connection->create_offer();
        poster->post(session_event(*shared, WebRtcSessionEvent::OfferGathered{std::move(sdp)}));
      });
  if (!gathering) {
    // Nothing has been cached or published for this session yet, so taking it out of the map and
    // closing its connection undoes everything. The sends queued for the peer are left to the
    // caller, who gets the error.
    auto node = route.sessions.extract(id);
    close_in_background(route, std::move(node.mapped().connection));
    return core::fail(gathering.error());
  }
  return {};
}

// Returns nothing once the answer is being made, otherwise the reason for refusing the offer. The
// reason is returned rather than sent, so the caller decides how the refusal reaches the peer.
std::optional<std::string> start_inbound_answer(NodeContext& ctx, const PeerId& sender,
                                                const records::WebRtcSignalOffer& offer,
                                                std::vector<IceServerEntry> ice_servers,
                                                std::optional<libp2p::ResponseChannel> channel,
                                                std::optional<records::MailboxTransportHints> hints,
                                                std::vector<TurnNodeUrls> turn_nodes) {
  auto& route = webrtc_route(ctx);
  // Sessions in either role and in any state count. A peer that holds 4 is refused a fifth even
  // while the node is far below its total of 64, so one peer cannot use up the whole table.
  const auto of_sender =
      std::count_if(route.sessions.begin(), route.sessions.end(),
                    [&](const auto& e) { return e.second.shared->peer == sender; });
  if (route.sessions.size() >= kMaxWebRtcSessions ||
      static_cast<std::size_t>(of_sender) >= kMaxWebRtcSessionsPerPeer) {
    return std::string("data_channel_unavailable");
  }
  auto shared = std::make_shared<DataSessionShared>(offer.session_id, sender);
  std::vector<PeerId> relay_peers = own_relay_peers(turn_nodes);
  auto connection = make_connection(route, shared, ice_servers, SessionRole::Answerer, relay_peers);
  if (!connection) {
    log_warn(kLog, "inbound webrtc data-channel offer failed to create native answer",
             {{"session_id", offer.session_id.to_string()},
              {"peer_id", sender.to_string()},
              {"err", connection.error().message()}});
    return std::string("data_channel_unavailable");
  }
  // Exactly one of answer_due and answer_by_submission is set from this, and on_answer_gathered
  // picks the way the answer travels by them.
  const bool by_submission = !channel.has_value();
  route.sessions[offer.session_id] = DataSession{
      shared,       *connection, ctx.clock.monotonic_now(), SessionRole::Answerer, {}, channel,
      std::nullopt, false};
  route.sessions[offer.session_id].answer_by_submission = by_submission;
  route.sessions[offer.session_id].transport_hints = std::move(hints);
  route.sessions[offer.session_id].ice_server_count = ice_servers.size();
  route.sessions[offer.session_id].relay_peers = std::move(relay_peers);
  // Runs after the session's own relays are in place, so a TURN node that both sides use is
  // recorded once.
  add_remote_relay_peers(route.sessions[offer.session_id], offer.sdp);
  route.sessions[offer.session_id].turn_nodes = std::move(turn_nodes);
  auto answering = post_webrtc_work(
      *route.workers, [connection = *connection, poster = route.poster, shared, sdp = offer.sdp] {
        // An answer can be created only after the remote offer is applied. Running both inside one
        // lambda gives a single result, so a failure of either step reaches on_answer_gathered in
        // the same event.
        core::Result<std::string> answer = [&]() -> core::Result<std::string> {
          auto applied = connection->set_remote_offer(sdp);
          if (!applied) {
            return core::fail(applied.error());
          }
          return connection->create_answer();
        }();
        poster->post(session_event(*shared, WebRtcSessionEvent::AnswerGathered{std::move(answer)}));
      });
  if (!answering) {
    log_warn(kLog, "inbound webrtc data-channel offer failed to create native answer",
             {{"session_id", offer.session_id.to_string()},
              {"peer_id", sender.to_string()},
              {"err", answering.error().message()}});
    // The session is extracted directly because close_webrtc_session would drop the offer's open
    // request, while the caller is still being given a reason to refuse it with.
    auto node = route.sessions.extract(offer.session_id);
    close_in_background(route, std::move(node.mapped().connection));
    return std::string("data_channel_unavailable");
  }
  return std::nullopt;
}

// Accepts an answer for an offer of this node and applies it on a worker. Nothing returned means
// that the answer was taken, not that it could be applied: a later failure reaches the session as
// an ICE event.
std::optional<std::string> apply_remote_answer(NodeContext& ctx, const PeerId& sender,
                                               const records::WebRtcSignalAnswer& answer) {
  auto* session = webrtc_route(ctx).session(answer.session_id);
  // Matched by session and sender: another peer cannot answer (or disturb) this offer.
  if (!session || session->shared->peer != sender || session->role != SessionRole::Offerer) {
    return std::string("session_not_found");
  }
  // A repeated answer, for instance one that came both directly and through a mailbox, is reported
  // as taken without being applied again.
  if (session->remote_answer_applied) {
    return std::nullopt;
  }
  // Set before the job is posted, so that a second copy arriving while the worker still runs does
  // not start another.
  session->remote_answer_applied = true;
  add_remote_relay_peers(*session, answer.sdp);
  log_info(kLog, "remote webrtc data-channel answer applied",
           {{"session_id", answer.session_id.to_string()}, {"peer_id", sender.to_string()}});
  auto& route = webrtc_route(ctx);
  // A session whose answer cannot be applied cannot open: it is pruned at once, as on a failed
  // ICE.
  auto cannot_open = [](DataSessionShared& shared, EventPoster& poster,
                        const core::AppError& error) {
    log_warn(kLog, "remote webrtc data-channel answer could not be applied",
             {{"session_id", shared.session_id.to_string()},
              {"peer_id", shared.peer.to_string()},
              {"err", error.message()}});
    // The record is changed before the event is posted, because the handler of IceChanged reads
    // the state from the record and not from the event. With the event alone the session would
    // look healthy and stay.
    shared.ice_state.store(webrtc::IceState::Failed);
    poster.post(session_event(shared, WebRtcSessionEvent::IceChanged{webrtc::IceState::Failed}));
  };
  auto applying =
      post_webrtc_work(*route.workers, [connection = session->connection, shared = session->shared,
                                        poster = route.poster, sdp = answer.sdp, cannot_open] {
        auto applied = connection->set_remote_answer(sdp);
        if (!applied) {
          cannot_open(*shared, *poster, applied.error());
        }
      });
  if (!applying) {
    // Workers that refuse the job lead down the same path as an answer that fails to apply. The
    // session is pruned when the posted event is handled, not inside this call.
    cannot_open(*session->shared, *route.poster, applying.error());
  }
  return std::nullopt;
}

// Ends a session without judging it: no relay is marked as failed, no cool-down is set and the
// sends queued for the peer stay queued, so callers that need those do them themselves. An unknown
// id does nothing, which makes a second call harmless.
void close_webrtc_session(NodeContext& ctx, const core::Uuid& session_id) {
  auto& route = webrtc_route(ctx);
  // The session leaves the map first. A ChannelClosed event that the closing sets off later finds
  // no session and is ignored.
  auto node = route.sessions.extract(session_id);
  if (node.empty()) {
    return;
  }
  auto& session = node.mapped();
  settle_cached_signal(route, session_id);
  session.shared->channel_open.store(false);
  // The ledger entry goes before the publishing below, which looks at the ledger to decide whether
  // the peer still has a channel.
  withdraw_transport(route, session.shared->peer, session_id);
  publish_webrtc_peer(ctx, route, session.shared->peer, nullptr);
  emit_chat_transport_changed(ctx, session.shared->peer);
  // Still set only if the answer was not reached: on_answer_gathered clears it before replying, so
  // a request that was answered is not dropped as well.
  if (session.answer_due) {
    ctx.swarm->request_response().drop_response(*session.answer_due);
  }
  close_in_background(route, std::move(session.connection));
}

// A terminal ICE state is tested first and applies to open channels too. The time-out applies only
// while the channel is not open: at 389 s such a session is still given time, at 390 s it has
// failed, while an open one may be of any age.
std::optional<std::string_view> failed_session_class(const DataSession& session, Instant now) {
  if (terminal(session.shared->ice_state.load())) {
    return kFailureIceTerminal;
  }
  if (!session.shared->channel_open.load() && now - session.created_at >= kWebRtcOpenTimeout) {
    return kFailureOpenTimeout;
  }
  return std::nullopt;
}

void release_queued_sends(WebRtcRoute& route, const PeerId& peer,
                          const WebRtcDirectOutcome& outcome) {
  // Extracting the list before answering means that each queued send gets one outcome, and that a
  // second call for the same peer finds nothing.
  auto node = route.queued.extract(peer);
  if (node.empty()) {
    return;
  }
  for (auto& send : node.mapped()) {
    (void)send.reply.send(outcome);
  }
}

// Prunes the failed sessions of one peer, or of all peers when none is given, and returns how many
// it found.
std::size_t prune_failed_sessions(NodeContext& ctx, const std::optional<PeerId>& peer,
                                  std::string_view log_text) {
  auto& route = webrtc_route(ctx);
  const Instant now = ctx.clock.monotonic_now();
  // The ids are collected first, since pruning erases from the map that the first loop walks and
  // would invalidate its iterator.
  std::vector<std::pair<core::Uuid, std::string_view>> failed;
  for (const auto& [id, session] : route.sessions) {
    if (peer && session.shared->peer != *peer) {
      continue;
    }
    if (auto why = failed_session_class(session, now)) {
      failed.emplace_back(id, *why);
    }
  }
  for (const auto& [id, why] : failed) {
    prune_failed_session(ctx, id, why, log_text);
  }
  return failed.size();
}

// Ends a session as a failure: its relays are marked, the session is closed, the peer enters its
// cool-down and the queued sends are deferred. The relays come first because they are read from
// the session, which closing destroys.
void prune_failed_session(NodeContext& ctx, const core::Uuid& id, std::string_view failure_class,
                          std::string_view log_text) {
  auto& route = webrtc_route(ctx);
  auto* session = route.session(id);
  if (session == nullptr) {
    return;
  }
  // Copied, since the cool-down, the log line and the queue need the peer after the session is
  // gone.
  const PeerId who = session->shared->peer;
  // Its relays failed this peer: the next session with it asks other TURN nodes first.
  const auto health = turn::record_failed_session(ctx.state.webrtc.turn_route_health, who,
                                                  session->relay_peers, ctx.state.network_epoch);
  for (const auto& [relay, record] : health.updated) {
    log_turn_health_record(who, relay, record, turn::WebRtcTurnOutcome::Failed);
  }
  log_turn_cursor_step(who, health.step.attempted, health.step);
  close_webrtc_session(ctx, id);
  // A failure at 1000 s on the monotonic clock sets the end to 1090 s. It replaces an earlier end,
  // so each further failure starts the 90 s again.
  route.cooldowns[who] = ctx.clock.monotonic_now() + kWebRtcCooldown;
  log_info(kLog, log_text,
           {{"session_id", id.to_string()},
            {"peer_id", who.to_string()},
            {"failure_class", failure_class}});
  // The sends are deferred rather than failed, with the cool-down as the reason. The 90 here
  // repeats kWebRtcCooldown in seconds, so the two have to be changed together.
  release_queued_sends(
      route, who,
      WebRtcDirectOutcome{WebRtcDirectOutcome::Deferred{
          WebRtcDeferReason::Cooldown, 90, "cooldown_expired_or_validated_live_route"}});
}

// Sends one direct request over the session's channel. The waiter is registered before the frame
// is written, because the answer arrives on a stack thread and may be there before the write
// returns.
void webrtc_direct_request(NodeContext& ctx, DataSession& session, QueuedWebRtcSend send) {
  auto& route = webrtc_route(ctx);
  const core::Uuid id = session.shared->session_id;
  // Copied before the request is moved into the envelope, as the log lines and the removal of the
  // waiter still need it.
  const std::string message_id = send.request.message_id;
  if (!route.waiters->add_direct(id, message_id, send.reply, ctx.clock.monotonic_now())) {
    (void)send.reply.send(WebRtcDirectOutcome{
        WebRtcDirectOutcome::Failed{"webrtc direct response waiter already exists"}});
    return;
  }
  records::WebRtcDataEnvelope envelope{records::kWebRtcFrameVersion, id, core::Uuid::random_v4(),
                                       records::WebRtcDirectRequestFrame{std::move(send.request)}};
  // The returned pointer keeps the channel alive during the write, and the session's lock is
  // already released, so the message handler is not held up by it.
  auto channel = session.shared->current_channel();
  auto sent = channel ? webrtc_send_frame(*channel, envelope)
                      : core::Result<void>(core::fail(
                            core::AppError::internal("native WebRTC: data channel is not open")));
  // A successful write does not settle the send: its reply now sits in the waiter table until
  // dispatch_frame takes it or it expires.
  if (sent) {
    log_info(kLog, "webrtc direct request dispatched",
             {{"session_id", id.to_string()},
              {"peer_id", session.shared->peer.to_string()},
              {"message_id", message_id}});
    return;
  }
  const std::string text = sent.error().message();
  log_warn(kLog, "webrtc direct request send failed",
           {{"session_id", id.to_string()},
            {"peer_id", session.shared->peer.to_string()},
            {"message_id", message_id},
            {"error", text}});
  // The waiter is taken back so that the sender hears of the failure at once instead of after the
  // waiter's expiry. It may already be gone, and then there is nobody left to tell.
  if (auto waiter = route.waiters->take_direct(id, message_id)) {
    (void)waiter->send(WebRtcDirectOutcome{WebRtcDirectOutcome::Failed{text}});
  }
}

// Gives back the slot that dispatch_frame took for one posted frame, so it has to run once for
// each FrameReceived event. If the session is gone, its counter no longer matters.
void end_frame_request(NodeContext& ctx, const core::Uuid& id) {
  if (auto* session = webrtc_route(ctx).session(id)) {
    session->shared->requests_in_flight.fetch_sub(1);
  }
}

// The strand's entry point for what the stack, the workers and the signalling report about a
// session. Each kind of event goes to one handler; those that send signals or apply receipts are
// awaited, so this task ends after them.
Task<void> handle_session_event(NodeContext& ctx, WebRtcSessionEvent event) {
  auto& route = webrtc_route(ctx);
  // This copy lives in the coroutine's frame, which outlasts the awaited handlers that take the id
  // by reference.
  const core::Uuid id = event.session_id;
  if (auto* offer = std::get_if<WebRtcSessionEvent::OfferGathered>(&event.what)) {
    auto gathering = on_offer_gathered(ctx, id, std::move(offer->sdp));
    co_await std::move(gathering);
  } else if (auto* answer = std::get_if<WebRtcSessionEvent::AnswerGathered>(&event.what)) {
    auto gathering = on_answer_gathered(ctx, id, std::move(answer->sdp));
    co_await std::move(gathering);
  } else if (auto* lost = std::get_if<WebRtcSessionEvent::SignalUndelivered>(&event.what)) {
    signal_undelivered(ctx, id, event.peer, lost->error);
  } else if (auto* turn = std::get_if<WebRtcSessionEvent::TurnCredentialsDone>(&event.what)) {
    on_turn_credentials_done(ctx, std::move(*turn));
  } else if (std::holds_alternative<WebRtcSessionEvent::ChannelOpened>(event.what)) {
    on_channel_opened(ctx, id);
  } else if (std::holds_alternative<WebRtcSessionEvent::ChannelClosed>(event.what)) {
    // No session here means that this node closed it itself and has already withdrawn its
    // transport, so nothing is logged or changed.
    auto* session = route.session(id);
    if (session) {
      log_info(kLog, "webrtc data-channel closed",
               {{"session_id", id.to_string()}, {"peer_id", event.peer.to_string()}});
      if (terminal(session->shared->ice_state.load())) {
        // The channel closed because ICE failed: a failed session, whichever of the two events
        // comes first, so that its relays, the cool-down and the sends queued behind it are
        // settled as for the ICE event.
        prune_failed_session(ctx, id, kFailureIceTerminal,
                             "failed webrtc data session pruned on terminal ICE event");
        co_return;
      }
      // A closed channel never opens again: the session goes with it, so that the peer's next
      // send opens a new one or takes another route instead of waiting behind a dead session.
      close_webrtc_session(ctx, id);
    }
  } else if (std::holds_alternative<WebRtcSessionEvent::IceChanged>(event.what)) {
    auto* session = route.session(id);
    // When ICE fails, the channel's close event may have pruned the session already; the ICE event
    // then ends here, and the failure is counted once.
    if (!session || session->shared->peer != event.peer) {
      co_return;
    }
    // Judged by the current state and age, not by the state in the event. Any ICE change can
    // therefore also end a session that has passed its open time-out.
    auto why = failed_session_class(*session, ctx.clock.monotonic_now());
    // A session with an open channel is pruned only on a terminal ICE state.
    if (!why || (session->shared->channel_open.load() && *why != kFailureIceTerminal)) {
      co_return;
    }
    // Only the session the event names: another failed session of the peer waits for the tick.
    prune_failed_session(ctx, id, *why, "failed webrtc data session pruned on terminal ICE event");
  } else if (std::holds_alternative<WebRtcSessionEvent::FrameReceived>(event.what)) {
    // The frame gets no answer, but its slot still has to be given back; otherwise 64 such frames
    // would block the channel's further requests.
    log_debug(kLog, "webrtc frame request dropped: no router answers it",
              {{"session_id", id.to_string()}, {"peer_id", event.peer.to_string()}});
    end_frame_request(ctx, id);
  } else if (auto* receipt = std::get_if<WebRtcSessionEvent::UnclaimedReceipt>(&event.what)) {
    // Works from the peer and the message id without looking the session up, so a receipt still
    // counts when its session has closed in the meantime.
    auto applying = receipt_fallback(ctx, event.peer, std::move(receipt->message_id));
    co_await std::move(applying);
  }
}

}  // namespace halvo::p2p
