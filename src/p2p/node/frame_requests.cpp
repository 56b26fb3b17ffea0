#include "p2p/node/frame_requests.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <optional>

#include "core/log.h"
#include "p2p/calls/call_signal_delivery.h"
#include "p2p/handlers/direct_message.h"
#include "p2p/handlers/file_chunk.h"
#include "p2p/link/ui_events.h"
#include "p2p/webrtc/data_channel_handlers.h"
#include "p2p/webrtc/data_route.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::webrtc"};

core::Result<void> reply_on_channel(NodeContext& ctx, const core::Uuid& session_id,
                                    records::WebRtcDataFrame body) {
  auto* session = webrtc_route(ctx).session(session_id);
  auto channel = session ? session->shared->current_channel() : nullptr;
  if (!channel) {
    return core::fail(core::AppError::internal("native WebRTC: data channel is not open"));
  }
  records::WebRtcDataEnvelope envelope{records::kWebRtcFrameVersion, session_id,
                                       core::Uuid::random_v4(), std::move(body)};
  return webrtc_send_frame(*channel, envelope);
}

}  // namespace

Task<void> answer_webrtc_frame_request(NodeContext& ctx, core::Uuid session_id, PeerId peer,
                                       records::WebRtcDataEnvelope envelope) {
  const std::string sid = session_id.to_string();
  const std::string pid = peer.to_string();
  if (auto* direct = std::get_if<records::WebRtcDirectRequestFrame>(&envelope.body)) {
    core::Bytes bytes;
    direct->request.serialize_cbor(bytes);
    auto handler = std::make_shared<DirectMessageHandler>(ctx);
    auto responding = handler->respond(peer, bytes);
    records::DirectResponse response = co_await std::move(responding);
    const std::string status = response.status;
    auto sent =
        reply_on_channel(ctx, session_id, records::WebRtcDirectResponseFrame{std::move(response)});
    if (sent) {
      log_info(kLog, "webrtc direct response sent",
               {{"session_id", sid},
                {"peer_id", pid},
                {"message_id", direct->request.message_id},
                {"status", status}});
    } else {
      log_warn(kLog, "webrtc direct response send failed",
               {{"session_id", sid}, {"peer_id", pid}, {"err", sent.error().message()}});
    }
    co_return;
  }
  if (auto* call = std::get_if<records::WebRtcCallSignalFrame>(&envelope.body)) {
    auto applying = apply_data_channel_call_signal(ctx, peer, std::move(call->signal));
    co_await std::move(applying);
    co_return;
  }
  auto* chunk = std::get_if<records::WebRtcFileChunkRequestFrame>(&envelope.body);
  if (!chunk) {
    co_return;
  }
  auto request = std::make_shared<records::FileChunkRequest>(std::move(chunk->request));
  // The session is read on the pool under the key gate (file_chunk.h).
  auto work = [dir = ctx.profile_dir, request, profile = ctx.profile, pid, clock = &ctx.clock] {
    return evaluate_file_chunk_request(dir, profile.get(), pid, *request, *clock);
  };
  auto running = on_blocking_pool(ctx, std::move(work));
  FileChunkEvaluation evaluation = co_await std::move(running);
  if (evaluation.stored) {
    emit_attachment_transfer_changed(ctx, *evaluation.stored);
    emit_inbox_changed(ctx, evaluation.stored->chat_id, evaluation.stored->message_id);
  }
  const auto index = evaluation.response.chunk_index;
  const std::string status = evaluation.response.status;
  auto sent = reply_on_channel(
      ctx, session_id, records::WebRtcFileChunkResponseFrame{std::move(evaluation.response)});
  if (sent) {
    log_debug(kLog, "webrtc file chunk response sent",
              {{"session_id", sid},
               {"peer_id", pid},
               {"chunk_index", static_cast<long long>(index)},
               {"status", status}});
  } else {
    log_warn(kLog, "webrtc file chunk response send failed",
             {{"session_id", sid},
              {"peer_id", pid},
              {"chunk_index", static_cast<long long>(index)},
              {"err", sent.error().message()}});
  }
}

}  // namespace halvo::p2p
