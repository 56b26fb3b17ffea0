// Identify results: the peer's dialable listen addresses are remembered and stored as routes
// ("identify"), and helper nodes are recognised: bootstrap nodes that run a mailbox or a
// realtime bridge, and relay nodes. A peer becomes a relay (its bases used for reservations)
// only when it offers the hop protocol and is a bootstrap node or a stored relay, never for the
// hop protocol alone. Events other than received information are ignored.
//
// Runs on the node strand; the store steps are awaited on the blocking pool.
#pragma once

#include <cstddef>
#include <string_view>

#include "libp2p/identify_ping.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

inline constexpr std::string_view kKadProtocol = "/libp2p/kad/1.0.0";
inline constexpr std::string_view kIpfsKadProtocol = "/ipfs/kad/1.0.0";
inline constexpr std::string_view kRelayHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kMailboxProtocol = "/halvo/mailbox/2.0.0";
inline constexpr std::string_view kRealtimeBridgeProtocol = "/halvo/realtime-bridge/1.0.0";
inline constexpr std::string_view kBootstrapProtocol = "/halvo/bootstrap/1.1";
// The bridge-node set grows only while it holds fewer than this many peers.
inline constexpr std::size_t kMaxBridgeNodes = 4;

Task<void> on_identify_event(NodeContext& ctx, const libp2p::IdentifyEvent& event);

}  // namespace halvo::p2p
