// The data sessions' life on the node strand: opening an outbound session (its offer gathered on
// a thread of its own), answering an inbound offer (likewise), applying a remote answer,
// reacting to the channel's opening and closing and to terminal ICE states, and closing.
//
// Nothing here waits for the WebRTC stack: gathering and applying descriptions, and closing a
// connection, are jobs on the route's bounded workers (webrtc/webrtc_workers.h) that post their
// results back as WebRtcSessionEvent commands. A job the workers refuse (full queue) fails the
// step that wanted it: the session does not start, or is pruned as failed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libp2p/request_response.h"
#include "p2p/base/context.h"
#include "p2p/base/ice_servers.h"
#include "p2p/base/session_events.h"
#include "p2p/webrtc/data_route.h"
#include "records/webrtc_signal.h"

namespace halvo::p2p {

inline constexpr std::string_view kFailureIceTerminal = "ice_terminal";
inline constexpr std::string_view kFailureOpenTimeout = "open_timeout";

// Starts an outbound session to the peer. Fails with ProfileLocked without an unlocked profile
// and with Internal when the node holds its limit of sessions or the stack refuses.
// `hints` travel with the session's offer; `turn_nodes` (those whose credentials are among the ICE
// servers) are named in the offer's TURN-peer lines and are the session's own relay peers.
[[nodiscard]] core::Result<void> open_webrtc_data_session(
    NodeContext& ctx, const PeerId& peer, std::vector<Multiaddr> addrs,
    std::vector<IceServerEntry> ice_servers,
    std::optional<records::MailboxTransportHints> hints = std::nullopt,
    std::vector<TurnNodeUrls> turn_nodes = {});

// Starts the answer to a checked offer; the response goes out on `channel` once the answer is
// gathered, or, without a channel (an offer drained from a mailbox), the answer is submitted to
// the sender as a signal of its own. Returns the refusal code when it cannot start. `turn_nodes`
// are named in the answer's TURN-peer lines, as for an offer.
[[nodiscard]] std::optional<std::string> start_inbound_answer(
    NodeContext& ctx, const PeerId& sender, const records::WebRtcSignalOffer& offer,
    std::vector<IceServerEntry> ice_servers, std::optional<libp2p::ResponseChannel> channel,
    std::optional<records::MailboxTransportHints> hints = std::nullopt,
    std::vector<TurnNodeUrls> turn_nodes = {});

// Applies a checked answer to this node's offer; the refusal code when it does not fit.
[[nodiscard]] std::optional<std::string> apply_remote_answer(
    NodeContext& ctx, const PeerId& sender, const records::WebRtcSignalAnswer& answer);

// Removes the session, withdraws it from the chat-transport ledger, raises
// "chat-transport-changed" for its peer and closes its connection.
void close_webrtc_session(NodeContext& ctx, const core::Uuid& session_id);

// A failed session's class ("ice_terminal", "open_timeout") now, or none.
[[nodiscard]] std::optional<std::string_view> failed_session_class(const DataSession& session,
                                                                   Instant now);

// Prunes the peer's failed sessions (all peers without one): closes them, cools the peer for
// 90 s and defers its queued sends. Returns how many it pruned.
std::size_t prune_failed_sessions(NodeContext& ctx, const std::optional<PeerId>& peer,
                                  std::string_view log_text);
// Prunes the one session `id` (nothing when it is gone) as failed for `failure_class`, likewise.
void prune_failed_session(NodeContext& ctx, const core::Uuid& id, std::string_view failure_class,
                          std::string_view log_text);

// Answers every queued send of the peer with `outcome`.
void release_queued_sends(WebRtcRoute& route, const PeerId& peer,
                          const WebRtcDirectOutcome& outcome);

// Sends one direct request on an open session, its answer coming back through the waiters.
void webrtc_direct_request(NodeContext& ctx, DataSession& session, QueuedWebRtcSend send);

// The answer to a request that came over the session's channel was written: the session may
// take one more.
void end_frame_request(NodeContext& ctx, const core::Uuid& id);

// One event of the stack. A request that came over a channel (FrameReceived) is answered by
// the node's frame router (node/frame_requests.h), which then calls end_frame_request; one
// handed here is dropped unanswered.
Task<void> handle_session_event(NodeContext& ctx, WebRtcSessionEvent event);

}  // namespace halvo::p2p
