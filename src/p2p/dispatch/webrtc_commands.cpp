#include "p2p/dispatch/webrtc_commands.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <deque>
#include <exception>

#include "core/active_proxy.h"
#include "core/log.h"
#include "p2p/base/ice_servers.h"
#include "p2p/base/turn_collection.h"
#include "p2p/delivery/chat_route_state.h"
#include "p2p/webrtc/data_channel_handlers.h"
#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/data_sessions.h"
#include "p2p/webrtc/session_upkeep.h"
#include "p2p/webrtc/signal_cache.h"
#include "p2p/webrtc/turn_requests.h"
#include "storage/db.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};
using Outcome = WebRtcDirectOutcome;

// Queues the send; false when the peer's queue is full (the send is answered).
bool queue_send(WebRtcRoute& route, const PeerId& peer, SendWebRtcDirect& command, bool& replaced) {
  auto& list = route.queued[peer];
  auto same = std::find_if(list.begin(), list.end(), [&](const QueuedWebRtcSend& q) {
    return q.request.message_id == command.request.message_id;
  });
  replaced = same != list.end();
  if (replaced) {
    // The older requester sees its slot closed without an answer.
    *same = QueuedWebRtcSend{std::move(command.reply), std::move(command.request)};
    return true;
  }
  if (list.size() >= kMaxQueuedWebRtcSends) {
    (void)command.reply.send(Outcome{Outcome::Failed{std::string(kWebRtcQueueFull)}});
    return false;
  }
  list.push_back(QueuedWebRtcSend{std::move(command.reply), std::move(command.request)});
  return true;
}

}  // namespace

OpenSessionSend send_over_open_webrtc_session(NodeContext& ctx, const PeerId& peer,
                                              core::ReplySender<WebRtcDirectOutcome>& reply,
                                              records::DirectRequest& request) {
  // ICE and TURN would go around the proxy in force: no data session is used or opened then.
  if (core::ActiveProxy::instance().current()) {
    log_debug(kLog, "webrtc direct route not attempted: a proxy is in force",
              {{"peer_id", peer.to_string()}});
    return OpenSessionSend::ProxyInForce;
  }
  (void)prune_failed_sessions(ctx, peer, "failed webrtc data session pruned and cooled down");
  auto& route = webrtc_route(ctx);
  auto* open = route.open_session_for(peer);
  if (open == nullptr)
    return OpenSessionSend::NoOpenSession;
  route.cooldowns.erase(peer);
  route.open_attempts.erase(peer);
  webrtc_direct_request(ctx, *open, QueuedWebRtcSend{std::move(reply), std::move(request)});
  return OpenSessionSend::Sent;
}

Task<void> send_webrtc_direct(NodeContext& ctx, SendWebRtcDirect command) {
  auto& route = webrtc_route(ctx);
  const PeerId peer = command.peer;
  const Instant now = ctx.clock.monotonic_now();
  switch (send_over_open_webrtc_session(ctx, peer, command.reply, command.request)) {
    case OpenSessionSend::ProxyInForce:
      (void)command.reply.send(Outcome{Outcome::NotAttempted{}});
      co_return;
    case OpenSessionSend::Sent:
      co_return;
    case OpenSessionSend::NoOpenSession:
      break;
  }
  if (command.existing_only) {
    (void)command.reply.send(Outcome{Outcome::NotAttempted{}});
    co_return;
  }
  if (const auto* lan = ctx.state.peer_connections.find(peer); lan && !lan->empty()) {
    (void)command.reply.send(Outcome{Outcome::NotAttempted{}});
    co_return;
  }
  if (route.has_opening_session(peer)) {
    bool replaced = false;
    if (queue_send(route, peer, command, replaced)) {
      log_info(kLog, "webrtc direct request coalesced behind opening data session",
               {{"peer_id", peer.to_string()}, {"pending_replaced", replaced}});
      // A send waits behind the session: its signal, if not taken after 20 s, is deposited once
      // more now rather than on the next tick.
      if (auto copy = take_peer_redeposit(route, peer, now)) {
        (void)redeposit_cached_signal(
            ctx, *copy,
            "connection manager re-deposited pending webrtc signal on queued direct request");
      }
    }
    co_return;
  }
  if (auto cooled = route.cooldowns.find(peer); cooled != route.cooldowns.end()) {
    if (cooled->second > now) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(cooled->second - now);
      (void)command.reply.send(Outcome{
          Outcome::Deferred{WebRtcDeferReason::Cooldown,
                            static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 1)),
                            "cooldown_expired_or_validated_live_route"}});
      co_return;
    }
    route.cooldowns.erase(cooled);
  }
  if (route.open_attempts[peer] >= kWebRtcOpenBudget) {
    (void)command.reply.send(Outcome{Outcome::Deferred{WebRtcDeferReason::BudgetExhausted, 0,
                                                       "network_epoch_or_proven_webrtc_route"}});
    co_return;
  }
  bool replaced = false;
  if (!queue_send(route, peer, command, replaced)) {
    co_return;
  }
  auto& attempts = route.open_attempts[peer];
  if (attempts < 255) {
    ++attempts;
  }
  // The STUN setting and the TURN helper nodes live in the store.
  auto reading = read_ice_server_sources(ctx);
  IceServerSources servers = co_await std::move(reading);
  auto opened = open_outbound_data_session(ctx, peer, std::move(command.addrs),
                                           std::move(servers.stun), std::move(servers.helpers));
  if (!opened) {
    release_queued_sends(route, peer, Outcome{Outcome::Failed{opened.error().message()}});
  }
}

void query_webrtc_route(NodeContext& ctx, QueryWebRtcRoute command) {
  std::uint8_t state = chat_route_state(*ctx.state.published, command.peer, ctx.clock.wall_now());
  auto& route = webrtc_route(ctx);
  auto it = route.chat_transports.find(command.peer.to_string());
  if (it != route.chat_transports.end() && !it->second.empty()) {
    state = std::max(state, kWebRtcRouteStateLive);
  }
  (void)command.reply.send(state);
}

bool send_file_chunk_over_webrtc(NodeContext& ctx, SendFileChunkRequest& command) {
  if (command.lease && (command.lease->route != kChunkRouteWebrtcData ||
                        command.lease->network_epoch != ctx.state.network_epoch)) {
    return false;
  }
  auto& route = webrtc_route(ctx);
  auto* session = route.open_session_for(command.peer);
  if (!session) {
    return false;
  }
  auto channel = session->shared->current_channel();
  if (!channel) {
    return false;
  }
  const core::Uuid id = session->shared->session_id;
  const std::string transfer_id = command.request.transfer_id;
  const auto index = command.request.chunk_index;
  WebRtcWaiters::ChunkWaiter waiter{
      std::move(command.reply),
      FileChunkRouteLease{ctx.state.network_epoch, kChunkRouteWebrtcData, std::nullopt}};
  if (!route.waiters->add_chunk(id, transfer_id, index, waiter, ctx.clock.monotonic_now())) {
    (void)waiter.reply.send(
        core::fail(core::AppError::internal("webrtc file chunk waiter table full")));
    return true;
  }
  records::WebRtcDataEnvelope envelope{records::kWebRtcFrameVersion, id, core::Uuid::random_v4(),
                                       records::WebRtcFileChunkRequestFrame{command.request}};
  auto sent = webrtc_send_frame(*channel, envelope);
  if (!sent) {
    if (auto back = route.waiters->take_chunk(id, transfer_id, index)) {
      (void)back->reply.send(core::fail(sent.error()));
    }
  }
  return true;
}

}  // namespace halvo::p2p
