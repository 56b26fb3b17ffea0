#include "p2p/handlers/direct_message.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <optional>
#include <utility>

#include "codec/cbor_reader.h"
#include "core/log.h"
#include "p2p/handlers/envelope_acceptance.h"
#include "p2p/handlers/inbound_rate.h"
#include "p2p/presence/inbound_announcement.h"
#include "records/direct_message.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

std::optional<records::DirectRequest> decode_request(core::ByteView bytes) {
  codec::CborReader reader(bytes);
  auto decoded = records::DirectRequest::deserialize_cbor(reader);
  if (!decoded || !reader.at_end()) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace

Task<bool> DirectMessageHandler::handle(libp2p::RequestResponseEvent event) {
  using E = libp2p::RequestResponseEvent;
  if (auto* request = std::get_if<E::Request>(&event.message)) {
    co_await answer(event.peer, *request, source_of(event.connection));
    co_return true;
  }
  if (auto* failed = std::get_if<E::InboundFailed>(&event.message)) {
    log_warn(kLog, "inbound direct-message failure", {{"error", failed->failure.display()}});
    co_return true;
  }
  if (auto* sent = std::get_if<E::ResponseSent>(&event.message)) {
    // The peer's text (a base58 encoding) only for a line that is written.
    if (kLog.enabled(core::LogLevel::Info)) {
      log_info(kLog, "direct-message response sent to peer",
               {{"peer", event.peer.to_string()}, {"request_id", sent->request_id}});
    }
    co_return true;
  }
  co_return false;
}

std::optional<std::string> DirectMessageHandler::source_of(
    const std::optional<libp2p::ConnectionId>& connection) {
  if (!connection || !ctx_.swarm) {
    return std::nullopt;
  }
  const auto open = ctx_.swarm->connection(*connection);
  if (!open) {
    return std::nullopt;
  }
  return inbound_source_group(open->remote_address());
}

Task<records::DirectResponse> DirectMessageHandler::respond(const PeerId& peer,
                                                            core::ByteView request,
                                                            std::optional<std::string> source) {
  // The peer spoke on its own connection, whatever the answer will be.
  record_delivery_note(ctx_, peer);
  auto decoded = decode_request(request);
  if (!decoded) {
    // Answered, not failed: the request-response layer already resets a stream that holds no
    // whole CBOR item, so what is left is a readable item of the wrong shape. A refusal tells
    // the sender at once that resending the same bytes is useless; a reset stream would read as
    // a transport failure and be sent again and again.
    co_return records::DirectResponse::rejected("", records::direct_reason::kInvalidEnvelope);
  }
  if (kLog.enabled(core::LogLevel::Info)) {
    log_info(kLog, "direct-message request received",
             {{"peer", peer.to_string()}, {"message_id", decoded->message_id}});
  }
  auto accepting = accept_inbound_envelope(ctx_, peer, *decoded, std::move(source));
  records::DirectResponse response = co_await std::move(accepting);
  co_return response;
}

Task<void> DirectMessageHandler::answer(const PeerId& peer,
                                        const libp2p::RequestResponseEvent::Request& request,
                                        std::optional<std::string> source) {
  const auto started = ctx_.clock.monotonic_now();
  auto responding = respond(peer, request.request, std::move(source));
  const records::DirectResponse response = co_await std::move(responding);
  if (kLog.enabled(core::LogLevel::Info)) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.clock.monotonic_now() - started);
    log_info(kLog, "persist_inbound finished",
             {{"peer", peer.to_string()},
              {"message_id", response.message_id},
              {"status", response.status},
              {"reason", response.reason.value_or("")},
              {"elapsed_ms", static_cast<long long>(elapsed.count())}});
  }
  core::Bytes out;
  response.serialize_cbor(out);
  if (!ctx_.swarm->request_response().send_response(request.channel, std::move(out))) {
    log_warn(kLog, "send_response failed: response channel already closed",
             {{"peer", peer.to_string()}, {"message_id", response.message_id}});
  }
}

}  // namespace halvo::p2p
