// "/halvo/realtime-bridge/1.0.0", the client's side of every event: a frame a bridge node
// delivers (Deliver), the answers and failures of this node's own frames, registrations, drains
// and withdrawals, and inbound failures (logged).
//
// A delivered frame is taken only from a bridge node where this node holds a live registration,
// then checked (bounds, ids, addressee, time window, signature and sender) before its frame id
// goes into the replay window (a sender's share of it is bounded), and only then is its payload
// decoded and served as the protocol of its kind would serve it: a direct message through the
// acceptance gate, a read receipt through its check, an attachment chunk through the chunk
// decision and store. The answer is this node's signed envelope
// naming the frame; every refusal is Unavailable "security_rejected". Frames a drain pulled are
// served the same way; their answers have no way back and are dropped.
//
// Runs on the node strand.
#pragma once

#include "libp2p/request_response.h"
#include "p2p/base/context.h"
#include "p2p/bridge/bridge_recovery.h"
#include "records/realtime_bridge.h"

namespace halvo::p2p {

Task<void> handle_realtime_bridge_event(NodeContext& ctx, libp2p::RequestResponseEvent event);

// Serves one frame delivered by `bridge`; the answer to send back.
Task<records::RealtimeBridgeResponse> deliver_bridge_message(NodeContext& ctx, const PeerId& bridge,
                                                             const records::BridgeEnvelope& frame);

// Serves the frames a drain of this node's own request brought back, one after another, over
// whichever road the drain went (nothing when the request was no drain).
Task<void> deliver_drained_bridge_frames(NodeContext& ctx, BridgeOwnRequestEnd ended);

}  // namespace halvo::p2p
