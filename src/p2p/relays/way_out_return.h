// The return of the way out (the outbound proxy in force healthy again after an outage): the
// helper nodes are dialled again at once, and the rows that waited for the network go once that
// reconnect has settled.
//
// The rows wait for the reconnect on purpose. Without the uplink the connect policy dials only
// private addresses, so a row woken before a helper is back finds no direct route to a peer
// with public addresses, and a helper's HTTPS mailbox (which needs no connection) takes the
// message although the peer could take it directly a moment later.
// Runs on the node strand.
#pragma once

#include "p2p/base/context.h"

namespace halvo::p2p {

// Forgets the helper nodes' lane cool-downs (the failures they record came from the outage, not
// from the lanes) and notes that the waiting rows go once the reconnect that follows settles.
void begin_way_out_return(NodeState& state);

// When a return of the way out waits and its reconnect has settled (the uplink is up, or no
// helper dial is left in flight once stale ones are dropped): rows parked for a network event
// and rows with a short back-off become due, every peer with waiting rows is woken, and the
// return no longer waits. Otherwise nothing.
Task<void> wake_outbox_once_reconnect_settled(NodeContext& ctx);

}  // namespace halvo::p2p
