// The WebRTC data route's commands: SendWebRtcDirect (send over an open channel, queue behind an
// opening session, open one, or decline with a reason and a retry hint) and QueryWebRtcRoute.
// The events the WebRTC stack posts about its sessions are routed by
// node/webrtc_session_events.h.
//
// The open policy per peer: failed sessions (terminal ICE, or no open channel 390 s after the
// start) are pruned first and cool the peer down for 90 s; three opens that never opened a
// channel exhaust the peer's budget until a channel opens; sends for the same message id replace
// each other in the queue; at most 64 sends wait per peer (a further one fails at once).
//
// Runs on the node strand.
#pragma once

#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

inline constexpr std::string_view kWebRtcQueueFull = "webrtc direct pending queue full";

// The route state of a peer with an open data channel (a live route). QueryWebRtcRoute answers
// the peer's chat route state (delivery/chat_route_state.h), at least this one while a channel
// of the peer is open.
inline constexpr std::uint8_t kWebRtcRouteStateLive = 4;

Task<void> send_webrtc_direct(NodeContext& ctx, SendWebRtcDirect command);

// What SendWebRtcDirect does first, before any opening: with a proxy in force nothing is tried
// (ProxyInForce); otherwise the peer's failed sessions are pruned and an open session takes the
// send (Sent: `reply` and `request` were moved into it). Only Sent touches the arguments.
enum class OpenSessionSend { ProxyInForce, Sent, NoOpenSession };
OpenSessionSend send_over_open_webrtc_session(NodeContext& ctx, const PeerId& peer,
                                              core::ReplySender<WebRtcDirectOutcome>& reply,
                                              records::DirectRequest& request);
void query_webrtc_route(NodeContext& ctx, QueryWebRtcRoute command);

// Sends one chunk over the peer's open data channel when the stream may use it (no lease yet, or
// a lease on the data route of this network epoch); false, leaving the command untouched, when
// it may not or no channel is open.
bool send_file_chunk_over_webrtc(NodeContext& ctx, SendFileChunkRequest& command);

}  // namespace halvo::p2p
