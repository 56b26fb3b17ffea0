#include "p2p/node/mailbox_events.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <utility>

#include "codec/cbor_reader.h"
#include "core/log.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "p2p/mailbox/mailbox_drain.h"
#include "p2p/node/drained_mailbox_items.h"
#include "p2p/webrtc/signal_deposit.h"
#include "records/mailbox_response.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

void settle_put(NodeContext& ctx, const PeerId& peer, libp2p::OutboundRequestId id,
                const records::MailboxPutAck& ack) {
  (void)settle_signal_deposit(ctx, id, ack.accepted);
  auto waiting = ctx.state.mailbox.pending_puts.take(id);
  if (waiting && ack.accepted) {
    (void)waiting->reply.send(MailboxDepositAck{waiting->ttl_seconds, kTransitDeliveryPathIndex});
  }
  core::log_debug(kLog, "webrtc mailbox put acknowledged",
                  {{"peer_id", peer.to_string()},
                   {"accepted", ack.accepted},
                   {"reason", ack.reason.value_or("")}});
}

}  // namespace

Task<void> handle_mailbox_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  using Event = libp2p::RequestResponseEvent;
  if (std::holds_alternative<Event::Request>(event.message)) {
    core::log_debug(kLog, "unexpected inbound webrtc mailbox request",
                    {{"peer_id", event.peer.to_string()}});
    co_return;
  }
  if (auto* failed = std::get_if<Event::OutboundFailed>(&event.message)) {
    ctx.state.mailbox.pending_puts.erase(failed->request_id);
    ctx.state.mailbox.drains_in_flight.erase(failed->request_id);
    (void)settle_signal_deposit(ctx, failed->request_id, false);
    core::log_debug(kLog, "webrtc mailbox request failed",
                    {{"peer_id", event.peer.to_string()}, {"error", failed->failure.display()}});
    co_return;
  }
  auto* response = std::get_if<Event::Response>(&event.message);
  if (response == nullptr) {
    co_return;
  }
  const bool message_drain = ctx.state.mailbox.drains_in_flight.erase(response->request_id);
  codec::CborReader reader(response->response);
  auto decoded = records::WebRtcMailboxResponse::deserialize_cbor(reader);
  if (!decoded) {
    // A waiting depositor is dropped: a host that answers garbage has not taken the item.
    ctx.state.mailbox.pending_puts.erase(response->request_id);
    (void)settle_signal_deposit(ctx, response->request_id, false);
    core::log_debug(kLog, "webrtc mailbox response undecodable",
                    {{"peer_id", event.peer.to_string()}, {"err", decoded.error().message()}});
    co_return;
  }
  if (auto* ack = std::get_if<records::MailboxPutAck>(&decoded->value)) {
    settle_put(ctx, event.peer, response->request_id, *ack);
    co_return;
  }
  auto& signals = std::get<records::MailboxSignals>(decoded->value);
  // A drain's answer settles no deposit; a put answered with items has not been accepted.
  ctx.state.mailbox.pending_puts.erase(response->request_id);
  auto handling = handle_drained_mailbox_items(ctx, event.peer, std::move(signals.items));
  co_await std::move(handling);
  if (message_drain) {
    auto following = follow_up_message_drain(ctx);
    co_await std::move(following);
  }
}

}  // namespace halvo::p2p
