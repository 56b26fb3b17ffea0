// The one way a step reads the addresses to dial a peer on: the peer's dial candidates with
// `extra` (base/dial_candidates.h, without presence routes), built on the blocking pool
// because they read the store, then recorded on the strand as the peer's known addresses
// (dialable_candidates in peer_tables.h). With `add_to_kademlia`, the addresses it had not
// known yet also enter the Kademlia routing table, so that the refresh and lookups can start
// from that peer.
//
// Runs on the node strand; an exception from building the list is rethrown there.
#pragma once

#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

Task<std::vector<Multiaddr>> dialable_peer_candidates(NodeContext& ctx, const PeerId& peer,
                                                      std::vector<Multiaddr> extra,
                                                      bool add_to_kademlia = false);

}  // namespace halvo::p2p
