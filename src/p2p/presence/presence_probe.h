// The pure choices of presence probes: which contacts a probe pass visits first and which of a
// contact's addresses a probe dial carries. Safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "p2p/base/peer_selection.h"

namespace halvo::p2p {

inline constexpr std::size_t kMaxProbeDialsPerPass = 2;
inline constexpr std::size_t kProbeAddrsWithPendingOutbox = 3;
inline constexpr std::size_t kProbeAddrsOtherwise = 2;

// A bounded choice of the addresses (in the caller's order of preference): unchanged when they
// fit the limit; else the first direct address, then the circuit at (seed mod n) among the
// circuits of distinct relays, then the rest in order skipping repeats and circuits of a relay
// already chosen, then anything left, until the limit.
[[nodiscard]] std::vector<address::Multiaddr> select_probe_addresses(
    std::span<const address::Multiaddr> addrs, std::uint64_t rotation_seed, std::size_t limit);

struct ProbeContact {
  std::string peer_id_text;
  std::vector<std::string> known_multiaddrs;
};

// The dial order of a pass with pending outbox rows: the contacts whose peer has pending rows
// first, then the others, each group in table order.
[[nodiscard]] std::vector<ProbeContact> order_probe_contacts(std::vector<ProbeContact> contacts,
                                                             const PeerIdSet& pending);

}  // namespace halvo::p2p
