// The dial addresses of the stored helper (bootstrap) nodes: their direct targets, the
// addresses of one node, and the circuits to a peer through one of them. Each call opens the
// profile database once and closes it; a store that cannot be opened or read gives an empty
// list, never an error. Runs on the node task (it blocks on the database as the node's other
// store reads do).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/clock.h"
#include "storage/bootstrap_nodes.h"
#include "storage/db.h"

namespace halvo::p2p {

using address::Multiaddr;
using address::PeerId;

struct BootstrapDialTarget {
  PeerId peer;
  Multiaddr addr;  // the node's address without its peer suffix

  friend bool operator==(const BootstrapDialTarget&, const BootstrapDialTarget&) = default;
};

// A stored node's addresses cut before their peer suffix (those left without a transport
// dropped), in stored order. A node with a TURN endpoint and a TLS WebSocket address on TCP 443
// loses its other TCP 443 addresses, which would meet the same front end without TLS.
[[nodiscard]] std::vector<Multiaddr> bootstrap_node_dial_bases(
    const storage::BootstrapNodeView& node);

// Every (node, address) of the usable nodes, or of one node when `only` is given: addresses cut
// before their peer suffix (those left without a transport dropped), without repeats, in dial
// order (bootstrap_node_dial_bases of each node).
[[nodiscard]] std::vector<BootstrapDialTarget> list_bootstrap_dial_targets(
    const std::filesystem::path& profile_dir, const std::optional<PeerId>& only,
    const core::Clock& clock);
// The same on a connection the caller holds.
[[nodiscard]] std::vector<BootstrapDialTarget> list_bootstrap_dial_targets(
    storage::Storage& db, const std::optional<PeerId>& only, const core::Clock& clock);

// The node's stored addresses and the extra ones (peer suffix cut), dialable, without repeats,
// in dial order.
[[nodiscard]] std::vector<Multiaddr> bootstrap_dial_addrs_for_peer(
    const std::filesystem::path& profile_dir, const PeerId& peer,
    const std::vector<Multiaddr>& extras, const core::Clock& clock);
// The same on a connection the caller holds.
[[nodiscard]] std::vector<Multiaddr> bootstrap_dial_addrs_for_peer(
    storage::Storage& db, const PeerId& peer, const std::vector<Multiaddr>& extras,
    const core::Clock& clock);

// The circuits <node address>/p2p/<relay>/p2p-circuit/p2p/<target> through the given stored
// relay, dialable, without repeats, in dial order.
[[nodiscard]] std::vector<Multiaddr> bootstrap_relay_circuit_addrs(
    const std::filesystem::path& profile_dir, const PeerId& relay, const PeerId& target,
    const core::Clock& clock);
[[nodiscard]] std::vector<Multiaddr> bootstrap_relay_circuit_addrs(storage::Storage& db,
                                                                   const PeerId& relay,
                                                                   const PeerId& target,
                                                                   const core::Clock& clock);

}  // namespace halvo::p2p
