// Frames handed to a realtime bridge: a direct message (SendViaRealtimeBridge, the outbox's
// bridge rung), an attachment chunk or a read receipt becomes a signed BridgeEnvelope for the
// target, offered to at most four bridge nodes in turn, and submitted to the current one on
// "/halvo/realtime-bridge/1.0.0" as a Submit request.
//
// Admission: a bridge node has at most 3 frames outstanding; further frames wait in its queue
// of at most 32, and a frame beyond that is refused at once with "backpressure". A queued frame
// goes out when a frame at that node ends (answered or failed). A bridge node that is not
// connected takes the frame over C-HTTP when its addresses name an endpoint (bridge_chttp.h);
// with neither road the frame goes on to the next bridge with a live registration, and with
// none left it ends as "federation_unavailable". A frame whose protocol request fails tries the
// same bridge over C-HTTP before the next one. Frames in flight over either road count against
// the 3, so a stalled bridge node holds at most 35 frames of this node, and every frame ends in
// exactly one outcome.
//
// The bridge's answer: Queued (the recipient will pull it), Unavailable (one retry after a
// backpressure pause of the bridge's hint capped at 1 s, 250 ms without one; "not registered"
// or "disconnected" move on to the next bridge; "timeout" keeps the bridge out of use for
// 300 s), or Application: the recipient's signed answer, accepted only when it verifies for this
// node, names the request's frame id, comes from the target and repeats no frame id.
//
// Runs on the node strand.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "libp2p/request_response.h"
#include "p2p/base/bridge_state.h"
#include "p2p/base/context.h"
#include "records/realtime_bridge.h"

namespace halvo::p2p {

inline constexpr std::string_view kRealtimeBridgeMember = "realtime_bridge";
inline constexpr std::size_t kMaxBridgeCandidates = 4;
inline constexpr std::chrono::milliseconds kBackpressureRetryCap{1000};
inline constexpr std::chrono::milliseconds kBackpressureRetryDefault{250};

// Whether `bridge` can carry a frame now: this node holds an active, unexpired registration
// there, the node is connected or reachable over C-HTTP, and no timeout hold is running.
[[nodiscard]] bool has_bridge_route(const NodeContext& ctx, const PeerId& bridge);

// The bridges to offer one frame: with `preferred`, that one alone when it has a route;
// otherwise every bridge with a route, in peer-id text order rotated by a cursor that moves on
// each call, at most four.
[[nodiscard]] std::vector<PeerId> pick_bridge_nodes(NodeContext& ctx,
                                                    std::optional<PeerId> preferred = {});

// The SendViaRealtimeBridge arm: never through a bridge while a LAN connection to the target is
// open ("lan_route_active"); no bridge with a route: "federation_unavailable"; a request that
// cannot be framed (too large, not encodable): "security_rejected".
void send_via_realtime_bridge(NodeContext& ctx, SendViaRealtimeBridge command);

// An attachment chunk through `bridge` on the stream's bridge lease: never while a LAN
// connection to the target is open, nor through a bridge without a route (both
// PeerNotReachable); a chunk that cannot be framed is InvalidSignature. The answer is the
// receiver's FileChunkResponse naming the chunk; a chunk the bridge only queued is not
// acknowledged (PeerNotReachable), and a network change meanwhile is NetworkEpochChanged.
void send_file_chunk_via_bridge(NodeContext& ctx, const PeerId& bridge, const PeerId& target,
                                const records::FileChunkRequest& chunk, FileChunkReply reply,
                                FileChunkRouteLease lease);

// Hands a framed request to its first bridge (the others stay as fallbacks).
void start_bridge_request(NodeContext& ctx, std::vector<PeerId> bridges, PeerId target,
                          records::BridgeEnvelope envelope, BridgeRequestOrigin origin);

// The admission step: out at once while the bridge has fewer than 3 outstanding, else queued,
// else refused with "backpressure". Also the RetryBridgeFrame arm.
void submit_bridge_request(NodeContext& ctx, BridgeRequest request);

// Sends the queued frames of `bridge` while it has a free slot.
void flush_bridge_queue(NodeContext& ctx, const PeerId& bridge);

// Offers the frame to its remaining bridges, front first (a bridge without a route is dropped);
// the frame back when none takes it.
[[nodiscard]] std::optional<BridgeRequest> submit_bridge_frame_if_registered(NodeContext& ctx,
                                                                             BridgeRequest request);

// Answers the frame's waiting party with `reason`.
void resolve_bridge_request(BridgeRequest request, records::BridgeDeliveryError reason);

// Acts on the bridge's answer to a submitted frame.
void settle_bridge_request(NodeContext& ctx, BridgeRequest request,
                           const records::RealtimeBridgeResponse& answer);

// The response or outbound failure of a frame request this node sent: settles it and frees the
// bridge's slot. False when the event is not one of those.
bool complete_bridge_frame(NodeContext& ctx, const libp2p::RequestResponseEvent& event);

// Sends a request on the bridge protocol; none when the protocol is not installed.
std::optional<std::uint64_t> send_bridge_protocol_request(
    NodeContext& ctx, const PeerId& bridge, const records::RealtimeBridgeRequest& request);

}  // namespace halvo::p2p
