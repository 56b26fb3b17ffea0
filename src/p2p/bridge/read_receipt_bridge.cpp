/*
 * Wraps a read receipt in a signed envelope for the peer and passes it to the shared bridge
 * request path, which then owns the outcome. The route is chosen before anything is serialized or
 * signed, so a receipt without a bridge costs little.
 */
#include "p2p/bridge/read_receipt_bridge.h"

#include "core/log.h"
#include "p2p/bridge/bridge_requests.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

}  // namespace

bool send_read_receipt_via_bridge(NodeContext& ctx, const SendReadReceipts& receipt,
                                  std::move_only_function<void(std::string)>& retry) {
  auto bridges = pick_bridge_nodes(ctx);
  if (bridges.empty()) {
    return false;
  }
  records::BridgeEnvelopeParams params;
  params.payload_kind = records::BridgePayloadKind::ReadReceiptRequest;
  receipt.request.serialize_cbor(params.payload);
  params.recipient_peer_id = receipt.peer.to_string();
  auto envelope = records::build_bridge_envelope(ctx.identity.ed25519(), std::move(params),
                                                 ctx.clock.wall_now());
  if (!envelope) {
    core::log_debug(kLog, "realtime bridge read receipt signing failed",
                    {{"peer_id", receipt.peer.to_string()},
                     {"error", records::bridge_envelope_error_text(envelope.error())}});
    return false;
  }
  // The callback is moved only here, past every return of false, so a caller told false still
  // holds a usable retry for its other routes.
  start_bridge_request(ctx, std::move(bridges), receipt.peer, std::move(*envelope),
                       BridgeReceiptOrigin{std::move(retry)});
  return true;
}

}  // namespace halvo::p2p
