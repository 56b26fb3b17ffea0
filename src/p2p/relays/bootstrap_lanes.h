// Dialling one bootstrap node through one lane at a time. A lane is one way of reaching the node
// ("kind|address", describe_dial_addr); a lane whose dial fails cools for 30 s, the lane that
// last connected is tried first, and one dial per node is in flight at a time (a pending entry
// counts for 20 s). Callers may hand in a reply that hears the outcome: Ok on the connection,
// InvalidBootstrapNodeAddress, BootstrapNodeUnreachable, Internal (the dial error's text) or
// PeerNotReachable when the started dial fails.
//
// The dial itself goes through a BootstrapDialer (the swarm's dial in the node, a stand-in in
// tests). Runs on the node strand; the tables are NodeState's.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/swarm.h"
#include "libp2p/swarm_event.h"
#include "p2p/base/commands.h"
#include "p2p/base/node_state.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kBootstrapLaneCooldown{30};
inline constexpr std::chrono::seconds kBootstrapDialPendingMax{20};

using BootstrapDialer =
    std::function<std::expected<libp2p::ConnectionId, libp2p::DialError>(libp2p::DialOpts)>;

// The lane of an address: its kind, "|" and its text without a final /p2p of its last peer.
[[nodiscard]] std::string bootstrap_lane(const Multiaddr& addr);

// Whether (peer, lane) cools past `now`.
[[nodiscard]] bool bootstrap_lane_cooling(const NodeState& state, const PeerId& peer,
                                          std::string_view lane, Instant now);

// Cools (peer, lane) for 30 s from now, replacing an earlier instant: "bootstrap dial lane
// cooled".
void cool_bootstrap_dial_lane(NodeState& state, const PeerId& peer, std::string_view lane,
                              std::string_view reason);

// Drops pending dials 20 s old or older and lane cool-downs that have run out.
void purge_bootstrap_dial_tables(NodeState& state, Instant now);

// Dials the bootstrap node on the first usable lane of `addrs` (their given order, the sticky
// lane first), or joins the dial in flight. `connected` answers whether the swarm holds a
// connection to the peer. The dialable addresses are recorded as the peer's known addresses;
// returns those it had not known before.
std::vector<Multiaddr> dial_bootstrap_peer(NodeState& state, const BootstrapDialer& dial,
                                           const std::function<bool(const PeerId&)>& connected,
                                           const PeerId& peer, const std::vector<Multiaddr>& addrs,
                                           std::optional<VoidReply> reply, std::string_view reason);

// dial_bootstrap_peer over the node's swarm; the addresses new to the node also enter the
// Kademlia routing table, since a bootstrap node is a DHT server the refresh starts from.
void dial_bootstrap_node(libp2p::Swarm& swarm, NodeState& state, const PeerId& peer,
                         const std::vector<Multiaddr>& addrs, std::optional<VoidReply> reply,
                         std::string_view reason);

// A connection to a bootstrap node came up over `remote`: its pending entry and the lane's
// cool-down go, the lane becomes sticky and the waiting replies hear Ok.
void note_bootstrap_connected(NodeState& state, const PeerId& peer, const Multiaddr& remote);

// The dial to a bootstrap node failed: the pending entry's lane cools (when `lane` is empty) and
// the waiting replies hear PeerNotReachable.
void note_bootstrap_dial_failed(NodeState& state, const PeerId& peer, std::string_view lane,
                                std::string_view reason);

}  // namespace halvo::p2p
