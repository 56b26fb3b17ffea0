#include "p2p/bridge/bridge_requests.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "core/time.h"
#include "libp2p/clock_timer.h"
#include "p2p/bridge/bridge_chttp.h"
#include "p2p/bridge/bridge_standby.h"
#include "p2p/delivery/chat_route_state.h"
#include "p2p/delivery/ladder_steps.h"
#include "p2p/link/protocol_requests.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

using records::BridgeDeliveryError;
using records::BridgePayloadKind;
using E = libp2p::RequestResponseEvent;

std::string_view reason_text(BridgeDeliveryError reason) {
  return records::bridge_delivery_error_wire_text(reason);
}

std::int64_t latency_ms(const NodeContext& ctx, const BridgeRequest& request) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock.monotonic_now() -
                                                               request.submitted_at)
      .count();
}

// Sends the frame to its current bridge, over the protocol when connected, else over C-HTTP; the
// request back when the bridge has no route any more (gone, registration lapsed, or held after a
// timeout), as for a queued frame whose bridge timed out meanwhile.
std::optional<BridgeRequest> send_bridge_request(NodeContext& ctx, BridgeRequest request) {
  if (!has_bridge_route(ctx, request.bridge)) {
    return request;
  }
  if (!ctx.swarm->is_connected(request.bridge)) {
    return submit_bridge_frame(ctx, std::move(request));
  }
  const records::RealtimeBridgeRequest submit{records::BridgeSubmit{request.envelope}};
  const auto id = send_bridge_protocol_request(ctx, request.bridge, submit);
  if (!id) {
    return request;
  }
  core::log_debug(kLog, "realtime bridge frame submitted",
                  {{"bridge_node", short_peer_id(request.bridge)},
                   {"target_peer_id", short_peer_id(request.target)},
                   {"frame_kind", records::bridge_payload_kind_text(request.envelope.payload_kind)},
                   {"frame_size", request.envelope.payload.size()}});
  ctx.state.bridge.pending_requests.insert_or_assign(*id, std::move(request));
  return std::nullopt;
}

}  // namespace

std::optional<BridgeRequest> submit_bridge_frame_if_registered(NodeContext& ctx,
                                                               BridgeRequest request) {
  while (!request.remaining.empty()) {
    PeerId next = request.remaining.front();
    request.remaining.erase(request.remaining.begin());
    if (!has_bridge_route(ctx, next)) {
      continue;
    }
    request.bridge = std::move(next);
    request.submitted_at = ctx.clock.monotonic_now();
    auto back = send_bridge_request(ctx, std::move(request));
    if (!back) {
      return std::nullopt;
    }
    request = std::move(*back);
  }
  return request;
}

namespace {

void send_or_move_on(NodeContext& ctx, BridgeRequest request) {
  auto back = send_bridge_request(ctx, std::move(request));
  if (!back) {
    return;
  }
  auto last = submit_bridge_frame_if_registered(ctx, std::move(*back));
  if (last) {
    resolve_bridge_request(std::move(*last), BridgeDeliveryError::FederationUnavailable);
  }
}

// Waits out the backpressure pause on the node's clock, then hands the frame back.
Task<void> retry_after_pause(const core::Clock& clock, std::chrono::milliseconds pause,
                             core::Sender<NodeCommand> commands,
                             std::shared_ptr<BridgeRequest> request) {
  const auto executor = co_await boost::asio::this_coro::executor;
  libp2p::ClockTimer timer(executor, clock);
  timer.expires_after(pause);
  const bool elapsed = co_await timer.wait();
  (void)elapsed;
  // A stopped node drops it; its reply slot then answers the asker as dropped.
  (void)commands.send(RetryBridgeFrame{std::move(request)});
}

void hold_bridge(NodeContext& ctx, const PeerId& bridge) {
  ctx.state.bridge.retry_after.insert_or_assign(bridge,
                                                ctx.clock.monotonic_now() + kBridgeTimeoutHold);
}

template <class Record>
std::optional<Record> decode_payload(const core::Bytes& payload) {
  codec::CborReader reader(payload, codec::kDefaultBudget);
  auto decoded = Record::deserialize_cbor(reader);
  if (!decoded) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

void settle_application(NodeContext& ctx, BridgeRequest request,
                        const records::BridgeEnvelope& answer) {
  const auto verified = records::verify_bridge_envelope(
      answer, ctx.local_peer_id.to_string(), request.envelope.frame_id, ctx.clock.wall_now());
  if (!verified || answer.sender_peer_id != request.target.to_string()) {
    core::log_debug(kLog, "realtime bridge E2E response rejected",
                    {{"bridge_node", short_peer_id(request.bridge)},
                     {"error", verified ? std::string_view("sender_mismatch")
                                        : records::bridge_envelope_error_text(verified.error())}});
    resolve_bridge_request(std::move(request), BridgeDeliveryError::SecurityRejected);
    return;
  }
  if (!ctx.state.bridge.replay.remember(answer, ctx.clock.wall_now())) {
    resolve_bridge_request(std::move(request), BridgeDeliveryError::SecurityRejected);
    return;
  }
  core::log_debug(kLog, "realtime bridge E2E response received",
                  {{"bridge_node", short_peer_id(request.bridge)},
                   {"target_peer_id", short_peer_id(request.target)},
                   {"frame_kind", records::bridge_payload_kind_text(answer.payload_kind)},
                   {"frame_size", answer.payload.size()},
                   {"latency_ms", latency_ms(ctx, request)},
                   {"outcome", "delivered"}});
  if (auto* direct = std::get_if<BridgeDirectOrigin>(&request.origin)) {
    std::optional<records::DirectResponse> response;
    if (answer.payload_kind == BridgePayloadKind::DirectResponse) {
      response = decode_payload<records::DirectResponse>(answer.payload);
    }
    if (!response || response->message_id != direct->message_id) {
      direct->reply.send(
          BridgeSendOutcome{BridgeSendOutcome::Unavailable{BridgeDeliveryError::SecurityRejected}});
      return;
    }
    DirectSendOutcome outcome;
    outcome.status = response->status;
    outcome.reason = response->reason;
    outcome.supports_transfer_control = response->supports_transfer_control;
    direct->reply.send(BridgeSendOutcome{BridgeSendOutcome::Response{std::move(outcome)}});
    return;
  }
  if (auto* chunk = std::get_if<BridgeChunkOrigin>(&request.origin)) {
    if (answer.payload_kind != BridgePayloadKind::FileChunkResponse) {
      chunk->reply.send(std::unexpected(core::AppError(core::AppErrorKind::InvalidSignature)));
      return;
    }
    if (chunk->lease.network_epoch != ctx.state.network_epoch) {
      chunk->reply.send(std::unexpected(core::AppError(core::AppErrorKind::NetworkEpochChanged)));
      return;
    }
    auto response = decode_payload<records::FileChunkResponse>(answer.payload);
    if (!response || response->message_id != chunk->message_id ||
        response->transfer_id != chunk->transfer_id ||
        response->chunk_index != chunk->chunk_index) {
      chunk->reply.send(std::unexpected(core::AppError(core::AppErrorKind::InvalidSignature)));
      return;
    }
    chunk->reply.send(FileChunkSent{std::move(*response), chunk->lease});
    return;
  }
  auto& receipt = std::get<BridgeReceiptOrigin>(request.origin);
  if (answer.payload_kind != BridgePayloadKind::ReadReceiptResponse) {
    return;  // another kind of answer: the receipt is dropped
  }
  const auto response = decode_payload<records::ReadReceiptResponse>(answer.payload);
  if (!response || response->status != "ack") {
    receipt.retry("bridge_receipt_rejected");
  }
}

void settle_unavailable(NodeContext& ctx, BridgeRequest request,
                        const records::BridgeUnavailable& unavailable) {
  const BridgeDeliveryError reason = unavailable.reason;
  core::log_debug(kLog, "realtime bridge unavailable",
                  {{"bridge_node", short_peer_id(request.bridge)},
                   {"target_peer_id", short_peer_id(request.target)},
                   {"outcome", reason_text(reason)},
                   {"latency_ms", latency_ms(ctx, request)}});
  if (reason == BridgeDeliveryError::Backpressure && !request.backpressure_retried) {
    request.backpressure_retried = true;
    auto pause = kBackpressureRetryDefault;
    if (unavailable.retry_after_ms) {
      pause = std::chrono::milliseconds(
          std::min<std::uint64_t>(*unavailable.retry_after_ms, kBackpressureRetryCap.count()));
    }
    core::spawn_logged(ctx.swarm->executor(),
                       retry_after_pause(ctx.clock, pause, ctx.commands,
                                         std::make_shared<BridgeRequest>(std::move(request))),
                       kLog, "realtime bridge backpressure retry");
    return;
  }
  if ((reason == BridgeDeliveryError::TargetNotRegistered ||
       reason == BridgeDeliveryError::TargetDisconnected) &&
      !request.remaining.empty()) {
    auto last = submit_bridge_frame_if_registered(ctx, std::move(request));
    if (last) {
      resolve_bridge_request(std::move(*last), reason);
    }
    return;
  }
  if (reason == BridgeDeliveryError::Timeout) {
    hold_bridge(ctx, request.bridge);
  }
  resolve_bridge_request(std::move(request), reason);
}

}  // namespace

bool has_bridge_route(const NodeContext& ctx, const PeerId& bridge) {
  const auto& tables = ctx.state.bridge;
  const auto found = tables.registrations.find(bridge);
  if (found == tables.registrations.end() || !found->second.active ||
      found->second.expires_at <= ctx.clock.wall_now()) {
    return false;
  }
  if (const auto hold = tables.retry_after.find(bridge);
      hold != tables.retry_after.end() && hold->second > ctx.clock.monotonic_now()) {
    return false;
  }
  return ctx.swarm->is_connected(bridge) || has_bridge_chttp_road(ctx, bridge);
}

std::vector<PeerId> pick_bridge_nodes(NodeContext& ctx, std::optional<PeerId> preferred) {
  if (preferred) {
    if (has_bridge_route(ctx, *preferred)) {
      return {*preferred};
    }
    return {};
  }
  std::vector<PeerId> routed;
  for (const auto& [bridge, registration] : ctx.state.bridge.registrations) {
    if (has_bridge_route(ctx, bridge)) {
      routed.push_back(bridge);
    }
  }
  if (routed.empty()) {
    return routed;
  }
  std::ranges::sort(routed,
                    [](const PeerId& a, const PeerId& b) { return a.to_string() < b.to_string(); });
  auto& cursor = ctx.state.bridge.pick_cursor;
  const std::size_t start = cursor % routed.size();
  ++cursor;
  std::ranges::rotate(routed, routed.begin() + static_cast<std::ptrdiff_t>(start));
  if (routed.size() > kMaxBridgeCandidates) {
    routed.erase(routed.begin() + kMaxBridgeCandidates, routed.end());
  }
  return routed;
}

void send_via_realtime_bridge(NodeContext& ctx, SendViaRealtimeBridge command) {
  auto unavailable = [&](BridgeDeliveryError reason) {
    command.reply.send(BridgeSendOutcome{BridgeSendOutcome::Unavailable{reason}});
  };
  if (ctx.state.published && has_live_lan_route(*ctx.state.published, command.peer)) {
    core::log_debug(kLog, "realtime bridge skipped: live LAN route to recipient",
                    {{"target_peer_id", short_peer_id(command.peer)}});
    unavailable(BridgeDeliveryError::LanRouteActive);
    return;
  }
  auto bridges = pick_bridge_nodes(ctx);
  if (bridges.empty()) {
    unavailable(BridgeDeliveryError::FederationUnavailable);
    return;
  }
  records::BridgeEnvelopeParams params;
  params.payload_kind = BridgePayloadKind::DirectRequest;
  command.request.serialize_cbor(params.payload);
  params.recipient_peer_id = command.peer.to_string();
  auto envelope = records::build_bridge_envelope(ctx.identity.ed25519(), std::move(params),
                                                 ctx.clock.wall_now());
  if (!envelope) {
    core::log_warn(kLog, "realtime bridge direct frame signing failed",
                   {{"target_peer_id", short_peer_id(command.peer)},
                    {"error", records::bridge_envelope_error_text(envelope.error())}});
    unavailable(BridgeDeliveryError::SecurityRejected);
    return;
  }
  start_bridge_request(
      ctx, std::move(bridges), command.peer, std::move(*envelope),
      BridgeDirectOrigin{std::move(command.reply), std::move(command.request.message_id)});
}

void send_file_chunk_via_bridge(NodeContext& ctx, const PeerId& bridge, const PeerId& target,
                                const records::FileChunkRequest& chunk, FileChunkReply reply,
                                FileChunkRouteLease lease) {
  auto fail = [&](core::AppErrorKind kind) { reply.send(std::unexpected(core::AppError(kind))); };
  if (ctx.state.published && has_live_lan_route(*ctx.state.published, target)) {
    core::log_debug(kLog, "realtime bridge file chunk skipped: live LAN route to recipient",
                    {{"target_peer_id", short_peer_id(target)}});
    fail(core::AppErrorKind::PeerNotReachable);
    return;
  }
  if (!has_bridge_route(ctx, bridge)) {
    fail(core::AppErrorKind::PeerNotReachable);
    return;
  }
  records::BridgeEnvelopeParams params;
  params.payload_kind = BridgePayloadKind::FileChunkRequest;
  chunk.serialize_cbor(params.payload);
  params.recipient_peer_id = target.to_string();
  auto envelope = records::build_bridge_envelope(ctx.identity.ed25519(), std::move(params),
                                                 ctx.clock.wall_now());
  if (!envelope) {
    core::log_warn(kLog, "realtime bridge file frame signing failed",
                   {{"target_peer_id", short_peer_id(target)},
                    {"error", records::bridge_envelope_error_text(envelope.error())}});
    fail(core::AppErrorKind::InvalidSignature);
    return;
  }
  start_bridge_request(ctx, {bridge}, target, std::move(*envelope),
                       BridgeChunkOrigin{std::move(reply), chunk.message_id, chunk.transfer_id,
                                         chunk.chunk_index, std::move(lease)});
}

void start_bridge_request(NodeContext& ctx, std::vector<PeerId> bridges, PeerId target,
                          records::BridgeEnvelope envelope, BridgeRequestOrigin origin) {
  PeerId first = bridges.front();
  bridges.erase(bridges.begin());
  submit_bridge_request(
      ctx, BridgeRequest{std::move(origin), std::move(envelope), std::move(bridges),
                         ctx.clock.monotonic_now(), std::move(first), std::move(target), false});
}

void submit_bridge_request(NodeContext& ctx, BridgeRequest request) {
  auto& tables = ctx.state.bridge;
  if (tables.in_flight(request.bridge) < kBridgeInFlightPerNode) {
    send_or_move_on(ctx, std::move(request));
    return;
  }
  auto& queue = tables.queues[request.bridge];
  if (queue.size() >= kBridgeQueuePerNode) {
    resolve_bridge_request(std::move(request), BridgeDeliveryError::Backpressure);
    return;
  }
  queue.push_back(std::move(request));
}

void flush_bridge_queue(NodeContext& ctx, const PeerId& bridge) {
  auto& tables = ctx.state.bridge;
  for (;;) {
    auto found = tables.queues.find(bridge);
    if (found == tables.queues.end()) {
      return;
    }
    if (found->second.empty()) {
      tables.queues.erase(found);
      return;
    }
    if (tables.in_flight(bridge) >= kBridgeInFlightPerNode) {
      return;
    }
    BridgeRequest next = std::move(found->second.front());
    found->second.pop_front();
    send_or_move_on(ctx, std::move(next));
  }
}

void resolve_bridge_request(BridgeRequest request, BridgeDeliveryError reason) {
  if (auto* direct = std::get_if<BridgeDirectOrigin>(&request.origin)) {
    direct->reply.send(BridgeSendOutcome{BridgeSendOutcome::Unavailable{reason}});
    return;
  }
  if (auto* chunk = std::get_if<BridgeChunkOrigin>(&request.origin)) {
    chunk->reply.send(std::unexpected(core::AppError(reason == BridgeDeliveryError::SecurityRejected
                                                         ? core::AppErrorKind::InvalidSignature
                                                         : core::AppErrorKind::PeerNotReachable)));
    return;
  }
  std::get<BridgeReceiptOrigin>(request.origin).retry(std::string(reason_text(reason)));
}

void settle_bridge_request(NodeContext& ctx, BridgeRequest request,
                           const records::RealtimeBridgeResponse& answer) {
  if (std::holds_alternative<records::BridgeQueued>(answer.value)) {
    core::log_info(kLog, "realtime bridge frame queued for recipient pull",
                   {{"bridge_node", short_peer_id(request.bridge)},
                    {"target_peer_id", short_peer_id(request.target)},
                    {"latency_ms", latency_ms(ctx, request)},
                    {"outcome", "queued"}});
    if (auto* direct = std::get_if<BridgeDirectOrigin>(&request.origin)) {
      direct->reply.send(BridgeSendOutcome{BridgeSendOutcome::Queued{}});
    } else if (auto* chunk = std::get_if<BridgeChunkOrigin>(&request.origin)) {
      // A chunk waiting at the bridge is not acknowledged: the stream sends it again later.
      chunk->reply.send(std::unexpected(core::AppError(core::AppErrorKind::PeerNotReachable)));
    }
    return;
  }
  if (const auto* unavailable = std::get_if<records::BridgeUnavailable>(&answer.value)) {
    settle_unavailable(ctx, std::move(request), *unavailable);
    return;
  }
  if (const auto* application = std::get_if<records::BridgeApplication>(&answer.value)) {
    settle_application(ctx, std::move(request), application->envelope);
    return;
  }
  // Registered, Withdrawn and Drained do not answer a frame.
  resolve_bridge_request(std::move(request), BridgeDeliveryError::SecurityRejected);
}

bool complete_bridge_frame(NodeContext& ctx, const libp2p::RequestResponseEvent& event) {
  if (event.member != kRealtimeBridgeMember) {
    return false;
  }
  auto& pending = ctx.state.bridge.pending_requests;
  if (const auto* response = std::get_if<E::Response>(&event.message)) {
    auto found = pending.find(response->request_id);
    if (found == pending.end()) {
      return false;
    }
    BridgeRequest request = std::move(found->second);
    pending.erase(found);
    const PeerId bridge = request.bridge;
    auto answer = records::RealtimeBridgeResponse::from_cbor(response->response);
    if (!answer) {
      core::log_debug(kLog, "realtime bridge answer unreadable",
                      {{"bridge_node", short_peer_id(bridge)}, {"error", answer.error().text()}});
      resolve_bridge_request(std::move(request), BridgeDeliveryError::SecurityRejected);
    } else {
      settle_bridge_request(ctx, std::move(request), *answer);
    }
    flush_bridge_queue(ctx, bridge);
    return true;
  }
  if (const auto* failed = std::get_if<E::OutboundFailed>(&event.message)) {
    auto found = pending.find(failed->request_id);
    if (found == pending.end()) {
      return false;
    }
    BridgeRequest request = std::move(found->second);
    pending.erase(found);
    const PeerId bridge = request.bridge;
    core::log_debug(kLog, "realtime bridge frame failed",
                    {{"bridge_node", short_peer_id(bridge)},
                     {"target_peer_id", short_peer_id(request.target)},
                     {"error", failed->failure.display()}});
    // The same bridge over C-HTTP first; its outcome comes back as a command.
    auto back = submit_bridge_frame(ctx, std::move(request));
    if (!back) {
      flush_bridge_queue(ctx, bridge);
      return true;
    }
    request = std::move(*back);
    if (failed->failure.kind == libp2p::OutboundFailureKind::Timeout) {
      hold_bridge(ctx, bridge);
      warm_standby_bridge(ctx, bridge);
      resolve_bridge_request(std::move(request), BridgeDeliveryError::Timeout);
    } else {
      auto last = submit_bridge_frame_if_registered(ctx, std::move(request));
      if (last) {
        resolve_bridge_request(std::move(*last), BridgeDeliveryError::FederationUnavailable);
      }
    }
    flush_bridge_queue(ctx, bridge);
    return true;
  }
  return false;
}

std::optional<std::uint64_t> send_bridge_protocol_request(
    NodeContext& ctx, const PeerId& bridge, const records::RealtimeBridgeRequest& request) {
  auto behaviour = own_behaviour(*ctx.swarm, kRealtimeBridgeMember);
  if (!behaviour) {
    return std::nullopt;
  }
  return ctx.swarm->request_response().send_request(*behaviour, bridge, request.to_cbor());
}

}  // namespace halvo::p2p
