// Hole-punch and reachability results. A successful hole punch is a strong route to the peer:
// its route-query freshness is dropped and its waiting outbox rows are woken. An AutoNAT test
// result sets the node's published reachability (public after a success, private after any
// failure); a node not found public runs a relay-reservation round, and a change either way
// makes the short outbox back-offs due and wakes every peer with waiting rows, since routes
// that failed under the old reachability may work now.
// Runs on the node strand.
#pragma once

#include "libp2p/autonat_client.h"
#include "libp2p/dcutr.h"
#include "p2p/base/context.h"
#include "p2p/base/published_tables.h"

namespace halvo::p2p {

Task<void> on_dcutr_event(NodeContext& ctx, const libp2p::DcutrEvent& event);
Task<void> on_autonat_event(NodeContext& ctx, const libp2p::AutonatEvent& event);

// Stores the reachability an AutoNAT result implies: true when the stored value changed. A
// poisoned lock stores nothing and counts as unchanged.
bool store_reachability(NodePublishedTables& tables, Reachability value);

}  // namespace halvo::p2p
