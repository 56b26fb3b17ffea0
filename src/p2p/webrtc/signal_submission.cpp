#include "p2p/webrtc/signal_submission.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "core/log.h"
#include "p2p/base/dial_filters.h"
#include "p2p/base/session_events.h"
#include "p2p/link/parked_work.h"
#include "p2p/link/peer_candidates.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/webrtc/signal_deposit.h"
#include "records/webrtc_signal_response.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// A signal waiting for the dial to its peer. A dial that fails hands the session back to the
// node as SignalUndelivered: the session then ends unless its signal waits in a mailbox.
class WebRtcSignalJob final : public ParkedJob {
 public:
  WebRtcSignalJob(core::Uuid session_id, PeerId peer, core::Bytes request,
                  std::shared_ptr<EventPoster> poster)
      : session_id_(session_id),
        peer_(std::move(peer)),
        request_(std::move(request)),
        poster_(std::move(poster)) {}

  void send_now(NodeContext& ctx, std::unique_ptr<ParkedJob> /*self*/) override {
    auto behaviour = own_behaviour(*ctx.swarm, kWebRtcSignalMember);
    if (!behaviour) {
      undelivered(behaviour.error().message());
      return;
    }
    const auto id =
        ctx.swarm->request_response().send_request(*behaviour, peer_, std::move(request_));
    webrtc_route(ctx).signal_requests[id] = session_id_;
  }
  void dial_failed(NodeContext& /*ctx*/, const core::AppError& error) override {
    undelivered(error.message());
  }
  void abandon(const core::AppError& why) noexcept override {
    try {
      undelivered(why.message());
    } catch (const std::exception&) {
      // Nothing reaches the node; the session ends with its open timeout.
    }
  }

 private:
  void undelivered(std::string text) {
    poster_->post(WebRtcSessionEventBox{std::make_shared<WebRtcSessionEvent>(WebRtcSessionEvent{
        session_id_, peer_, WebRtcSessionEvent::SignalUndelivered{std::move(text)}})});
  }

  core::Uuid session_id_;
  PeerId peer_;
  core::Bytes request_;
  std::shared_ptr<EventPoster> poster_;
};

}  // namespace

std::optional<std::string_view> admit_webrtc_signal(const WebRtcRoute& route, const PeerId& peer,
                                                    const records::WebRtcSignal& signal,
                                                    SignalIntent intent) {
  const bool offer_intent = intent.intent == WebRtcSignalIntent::InitialOffer ||
                            intent.intent == WebRtcSignalIntent::RetryOffer;
  const bool is_offer = std::holds_alternative<records::WebRtcSignalOffer>(signal.body);
  const bool is_answer = std::holds_alternative<records::WebRtcSignalAnswer>(signal.body);
  if (offer_intent ? !is_offer : !is_answer) {
    return "kind_mismatch";
  }
  auto session = route.sessions.find(records::webrtc_signal_session(signal.body));
  if (session == route.sessions.end() || session->second.shared->peer != peer) {
    return "missing_session";
  }
  const bool retry = intent.intent == WebRtcSignalIntent::RetryOffer ||
                     intent.intent == WebRtcSignalIntent::RetryAnswer;
  if (retry && intent.attempt != 1) {
    return "retry_budget_exhausted";
  }
  if (intent.intent == WebRtcSignalIntent::InitialOffer) {
    auto attempts = route.open_attempts.find(peer);
    if (attempts == route.open_attempts.end() || attempts->second < 1 ||
        attempts->second > kWebRtcOpenBudget) {
      return "missing_start_budget";
    }
  }
  return std::nullopt;
}

Task<std::optional<std::string>> submit_webrtc_signal(
    NodeContext& ctx, core::Uuid session_id, records::WebRtcSignal signal, SignalIntent intent,
    std::optional<records::MailboxTransportHints> hints) {
  auto behaviour = own_behaviour(*ctx.swarm, kWebRtcSignalMember);
  if (!behaviour) {
    co_return behaviour.error().message();
  }
  auto* session = webrtc_route(ctx).session(session_id);
  if (!session) {
    co_return std::string("webrtc data session closed");
  }
  const PeerId peer = session->shared->peer;
  std::vector<Multiaddr> routes = session->addrs;
  std::vector<Multiaddr> own_routes;
  for (const auto& addr : routes) {
    if (is_dialable_addr(addr)) {
      own_routes.push_back(addr);
    }
  }
  if (ctx.swarm->is_connected(peer)) {
    const auto id = ctx.swarm->request_response().send_request(*behaviour, peer, signal.to_cbor());
    webrtc_route(ctx).signal_requests[id] = session_id;
    co_return std::nullopt;
  }
  const bool deposited = deposit_webrtc_signal(ctx, peer, signal, intent, std::move(hints));
  std::vector<Multiaddr> candidates;
  try {
    auto reading = dialable_peer_candidates(ctx, peer, std::move(routes));
    candidates = co_await std::move(reading);
  } catch (const std::exception&) {
    // No candidates could be read: the mailbox is the only way left.
  }
  // The session may have ended while the candidates were read.
  session = webrtc_route(ctx).session(session_id);
  if (!session) {
    co_return std::string("webrtc data session closed");
  }
  session->signal_deposited = session->signal_deposited || deposited;
  if (candidates.empty() && !own_routes.empty()) {
    // The connect policy left nothing (no uplink, say), but the caller named the session's own
    // routes: the request dials them itself and waits for its connection; a failed dial comes
    // back as the request's failure.
    const auto id = ctx.swarm->request_response().send_request(*behaviour, peer, signal.to_cbor(),
                                                               std::move(own_routes));
    webrtc_route(ctx).signal_requests[id] = session_id;
    co_return std::nullopt;
  }
  if (candidates.empty()) {
    log_debug(kLog, "webrtc-signal queued via mailbox; no dialable circuit routes",
              {{"peer_id", peer.to_string()}});
    if (!session->signal_deposited) {
      co_return core::AppError(core::AppErrorKind::PeerNotReachable).message();
    }
    co_return std::nullopt;
  }
  auto dialled = ctx.swarm->dial(libp2p::DialOpts::to_peer(peer, candidates));
  const bool joined =
      !dialled && dialled.error().kind == libp2p::DialErrorKind::DialPeerConditionFalse;
  if (!dialled && !joined) {
    const std::string text = dialled.error().display();
    log_debug(kLog, "webrtc-signal dial failed", {{"err", text}, {"peer_id", peer.to_string()}});
    handle_dial_refusal(ctx, peer, dialled.error());
    if (!session->signal_deposited) {
      co_return text;
    }
    co_return std::nullopt;
  }
  auto& dialing = ctx.state.dialing_addrs.get_or_insert(
      peer, [] { return AddrSet{kMaxAddrsPerPeer}; }, [](auto&&) {});
  for (const auto& addr : candidates) {
    dialing.insert(addr);
  }
  ctx.state.queued_webrtc_signals.push(
      peer, std::make_unique<WebRtcSignalJob>(session_id, peer, signal.to_cbor(),
                                              webrtc_route(ctx).poster));
  co_return std::nullopt;
}

}  // namespace halvo::p2p
