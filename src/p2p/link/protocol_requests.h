// Dial-on-demand requests on the own protocols with a lane of their own: send_lane_request
// (RequestBootstrapCatalog sends through it from federation/catalog_exchange.h), and
// SendDevicePairRequest, SendDeviceSyncRequest, SendChatRestoreRequest and
// RequestTurnCredentials here. Each sends its request at once over an open connection, or dials the
// peer's candidates and parks the request until the connection is up (release_waiting_work
// sends it, fail_waiting_work answers it PeerNotReachable); it refuses at once when the peer
// has no candidate (PeerNotReachable) or the swarm refuses the dial (Internal with the dial
// error's text). A sent request waits in its protocol's in-flight table under the request id
// until complete_lane_request answers it with the peer's response. The request code calls no
// domain: the asker's answer is a callable the domain hands in.
//
// Runs on the node strand; the dial candidates are read from the store on the blocking pool.
#pragma once

#include <functional>
#include <vector>

#include "libp2p/request_response.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "p2p/base/protocol_lanes.h"

namespace halvo::p2p {

// Hears the peer's response to one request, or the failure: once, or not at all when the
// request ends otherwise (a destroyed reply slot answers its asker itself).
using RequestAnswer = std::move_only_function<void(core::Result<core::Bytes>)>;

// Sends `request` on the lane's protocol to `peer` at once over an open connection, or dials
// the peer's candidates (with `extra`; the device-sync lane reads its own) and parks it in the
// lane as the lane's rule says; `answer` hears the response or the failure.
Task<void> send_lane_request(NodeContext& ctx, Lane lane, RequestAnswer answer,
                             std::vector<Multiaddr> extra, core::Bytes request, PeerId peer);

Task<void> send_device_pair_request(NodeContext& ctx, SendDevicePairRequest command);
Task<void> send_device_sync_request(NodeContext& ctx, SendDeviceSyncRequest command);
Task<void> send_chat_restore_request(NodeContext& ctx, SendChatRestoreRequest command);
Task<void> request_turn_credentials(NodeContext& ctx, RequestTurnCredentials command);

// The request-response behaviour index of an own protocol member ("direct_message", ...):
// install_node_behaviours adds the own protocols first, in table order, so the member's row
// index is its behaviour index. Internal when the swarm has no such member there.
[[nodiscard]] core::Result<std::size_t> own_behaviour(libp2p::Swarm& swarm,
                                                      std::string_view member);

// The candidates of SendDeviceSyncRequest (an own device, reached only on the LAN): the known
// addresses, then at most 8 stored routes under the connect policy, dialable, without repeats,
// only direct ones on a private IP. A store that cannot be read adds nothing. Blocks on the
// database.
[[nodiscard]] std::vector<Multiaddr> device_sync_candidates(
    const NodeState& state, const std::filesystem::path& profile_dir, const PeerId& peer,
    const core::Clock& clock);

// A request-response event of one of the lanes above (and of the profile-card and avatar lanes,
// whose requests handlers/profile_exchange.h sends through send_lane_request): answers the request
// in flight with the peer's response, or with the failure (DialFailure: PeerNotReachable; any other
// failure: Internal with its text). False when the event is not a response or outbound failure of a
// request these lanes sent.
bool complete_lane_request(NodeContext& ctx, const libp2p::RequestResponseEvent& event);

}  // namespace halvo::p2p
