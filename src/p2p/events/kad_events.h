// Kademlia discovery: a routing-table update of a peer has its dialable addresses remembered and
// stored as routes ("kad"), and the peer's outbox woken when rows wait for it. A Kademlia route
// is not a strong one: the rows' back-off stays, and during background-idle pacing nothing is
// woken. Every other Kademlia event is ignored.
//
// Runs on the node strand; the store steps are awaited on the blocking pool.
#pragma once

#include "libp2p/kad/kademlia.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

Task<void> on_kad_event(NodeContext& ctx, const libp2p::KadEvent& event);

}  // namespace halvo::p2p
