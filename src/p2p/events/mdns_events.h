// Local discovery: a peer heard over mDNS has its dialable address remembered and stored as a
// route ("mdns"), and its outbox woken as over a strong route; an expired record removes the
// address from memory only (the stored route stays). Kademlia routing updates: kad_events.h.
//
// Runs on the node strand; the store steps are awaited on the blocking pool.
#pragma once

#include "libp2p/mdns.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

Task<void> on_mdns_event(NodeContext& ctx, const libp2p::MdnsEvent& event);

}  // namespace halvo::p2p
