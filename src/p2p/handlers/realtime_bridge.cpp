/*
 * Takes frames that a bridge node passes on from other peers, checks them and serves their
 * payloads as if the sender had connected itself. Frames come in two ways, as a live delivery
 * request or in the result of a drain, and both run through the same delivery function. That
 * function depends on the bridge registrations and the replay window in the node's state, and ends
 * in a signed reply envelope or the uniform refusal. Events that are neither requests nor inbound
 * failures belong to this node's own bridge traffic and are matched to it by the bridge code.
 */
#include "p2p/handlers/realtime_bridge.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/log.h"
#include "p2p/bridge/bridge_recovery.h"
#include "p2p/bridge/bridge_requests.h"
#include "p2p/delivery/ladder_steps.h"
#include "p2p/handlers/bridge_delivery_receipt.h"
#include "p2p/handlers/direct_message.h"
#include "p2p/handlers/file_chunk.h"
#include "p2p/handlers/read_receipt.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

using records::BridgePayloadKind;
using E = libp2p::RequestResponseEvent;

// One value serves for every refusal below, so the bridge cannot tell from the answer which check
// failed. For the envelope check the cause goes to the debug log.
records::RealtimeBridgeResponse refused() {
  return records::RealtimeBridgeResponse{
      records::BridgeUnavailable{records::BridgeDeliveryError::SecurityRejected, std::nullopt}};
}

// The expiry must lie strictly ahead: a registration that expires at 12:00:00 no longer counts at
// 12:00:00. An inactive entry fails even when its time has not run out.
bool registered_with(const NodeContext& ctx, const PeerId& bridge) {
  const auto& registrations = ctx.state.bridge.registrations;
  const auto found = registrations.find(bridge);
  return found != registrations.end() && found->second.active &&
         found->second.expires_at > ctx.clock.wall_now();
}

}  // namespace

// The bridge id and the frame are held by reference across suspensions, so a caller must keep both
// alive until it has awaited the result.
Task<records::RealtimeBridgeResponse> deliver_bridge_message(NodeContext& ctx, const PeerId& bridge,
                                                             const records::BridgeEnvelope& frame) {
  if (!registered_with(ctx, bridge)) {
    co_return refused();
  }
  // One reading of the clock serves the envelope check and the replay window, so both judge the
  // frame at the same instant. The reply takes a new reading, as serving the payload may have
  // taken a while.
  const auto now = ctx.clock.wall_now();
  const auto sender_text =
      records::verify_bridge_envelope(frame, ctx.local_peer_id.to_string(), std::nullopt, now);
  if (!sender_text) {
    core::log_debug(kLog, "realtime bridge delivery rejected",
                    {{"bridge_node", short_peer_id(bridge)},
                     {"error", records::bridge_envelope_error_text(sender_text.error())}});
    co_return refused();
  }
  // Only a checked frame spends its sender's share of the window.
  if (!ctx.state.bridge.replay.remember(frame, now)) {
    // A frame that comes both live and through a drain is served once, since its id is already in
    // the window the second time. Nothing below takes the id out again, so a frame whose payload
    // later proves unreadable is also refused here when it is repeated.
    co_return refused();
  }
  const auto sender = PeerId::parse(*sender_text);
  if (!sender) {
    co_return refused();
  }
  // This has no initial value: each branch below must set the kind and fill the payload, or
  // return.
  BridgePayloadKind reply_kind;
  core::Bytes reply_payload;
  if (frame.payload_kind == BridgePayloadKind::DirectRequest) {
    // The handler is given the frame's sender and not the bridge, because the bridge only carries
    // the message and the acceptance rules concern its author.
    DirectMessageHandler handler(ctx);
    auto responding = handler.respond(*sender, frame.payload);
    const records::DirectResponse response = co_await std::move(responding);
    core::log_info(kLog, "realtime bridge message persisted; depositing delivery receipt",
                   {{"message_id", response.message_id},
                    {"sender_peer_id", short_peer_id(*sender)},
                    {"status", response.status}});
    // This is a second road back to the sender, beside the reply envelope. It matters for drained
    // frames, whose reply is thrown away by the caller.
    deposit_bridge_delivery_receipt(ctx, *sender, response);
    reply_kind = BridgePayloadKind::DirectResponse;
    response.serialize_cbor(reply_payload);
  } else if (frame.payload_kind == BridgePayloadKind::ReadReceiptRequest) {
    ReadReceiptHandler handler(ctx);
    auto responding = handler.respond(*sender, frame.payload);
    const records::ReadReceiptResponse response = co_await std::move(responding);
    reply_kind = BridgePayloadKind::ReadReceiptResponse;
    response.serialize_cbor(reply_payload);
  } else if (frame.payload_kind == BridgePayloadKind::FileChunkRequest) {
    codec::CborReader reader(frame.payload, codec::kDefaultBudget);
    auto chunk = records::FileChunkRequest::deserialize_cbor(reader);
    if (!chunk) {
      co_return refused();
    }
    // The chunk is taken as from the frame's checked sender, as its own protocol takes it from
    // the connection's peer.
    FileChunkEvaluation evaluation = evaluate_file_chunk_request(
        ctx.profile_dir, ctx.profile.get(), *sender_text, *chunk, ctx.clock, ctx.stores);
    if (evaluation.stored) {
      emit_attachment_transfer_changed(ctx, *evaluation.stored);
    }
    // Whatever the evaluation set aside for removal is handed to the blocking pool, so this strand
    // does not wait for it.
    remove_on(ctx.blocking_pool.get_executor(), std::move(evaluation.removed));
    reply_kind = BridgePayloadKind::FileChunkResponse;
    evaluation.response.serialize_cbor(reply_payload);
  } else {
    // Answers are never delivered.
    co_return refused();
  }
  // The reply is addressed to the original sender, although it is handed to the bridge. If A's
  // frame f1 came through B, the envelope names A as recipient and f1 as the frame it answers, and
  // B gets it as the response to its request.
  records::BridgeEnvelopeParams params;
  params.payload_kind = reply_kind;
  params.payload = std::move(reply_payload);
  params.recipient_peer_id = *sender_text;
  params.reply_to = frame.frame_id;
  auto reply = records::build_bridge_envelope(ctx.identity.ed25519(), std::move(params),
                                              ctx.clock.wall_now());
  // The payload has been served by now, so a refusal here does not undo a stored message, mark or
  // chunk.
  if (!reply) {
    co_return refused();
  }
  co_return records::RealtimeBridgeResponse{records::BridgeApplication{std::move(*reply)}};
}

Task<void> handle_realtime_bridge_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  if (auto* request = std::get_if<E::Request>(&event.message)) {
    // Starting from the refusal means that a request that does not decode, or that is no delivery,
    // still gets an answer.
    records::RealtimeBridgeResponse answer = refused();
    auto decoded = records::RealtimeBridgeRequest::from_cbor(request->request);
    if (decoded) {
      if (auto* deliver = std::get_if<records::BridgeDeliver>(&decoded->value)) {
        auto delivering = deliver_bridge_message(ctx, event.peer, deliver->envelope);
        answer = co_await std::move(delivering);
      }
    }
    if (!ctx.swarm->request_response().send_response(request->channel, answer.to_cbor())) {
      core::log_debug(kLog, "realtime bridge delivery response channel closed",
                      {{"bridge_node", short_peer_id(event.peer)}});
    }
    co_return;
  }
  if (const auto* failed = std::get_if<E::InboundFailed>(&event.message)) {
    core::log_debug(
        kLog, "realtime bridge inbound failure",
        {{"bridge_node", short_peer_id(event.peer)}, {"error", failed->failure.display()}});
    co_return;
  }
  if (complete_bridge_frame(ctx, event)) {
    co_return;
  }
  // The own-request step runs first, and its result is moved into the coroutine it feeds. For an
  // event that ended no drain the result names no bridge, and the coroutine returns at once.
  auto delivering = deliver_drained_bridge_frames(ctx, complete_bridge_own_request(ctx, event));
  co_await std::move(delivering);
}

Task<void> deliver_drained_bridge_frames(NodeContext& ctx, BridgeOwnRequestEnd ended) {
  if (!ended.drained_from) {
    co_return;
  }
  // The frames are served in turn, and a refused one does not stop the next. Each passes the
  // registration check anew, so if the registration runs out halfway, the remaining frames are
  // refused.
  for (const auto& frame : ended.frames) {
    auto delivering = deliver_bridge_message(ctx, *ended.drained_from, frame);
    (void)co_await std::move(delivering);
  }
}

}  // namespace halvo::p2p
