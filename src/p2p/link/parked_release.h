// Where the swarm-event handling meets the work that the command dispatcher parked while a
// peer was being dialled (dial-on-demand, explicit dials, bootstrap probes). The dispatcher
// owns the entries and knows how to send or answer them; these are the hooks it connects.
//
// flush_parked_requests and complete_bootstrap_probe hand over to the dispatcher's waiting
// work (link/parked_work.h); hand_read_receipts_to_retry tells each entry that the peer is
// unreachable (abandon), which the read-receipt entry turns into its retry.
//
// Runs on the node strand.
#pragma once

#include <deque>

#include "libp2p/identify.h"
#include "libp2p/swarm_event.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

// A connection to `peer` is up: answer its explicit-dial waiters (also those of the dial with
// this connection id when this node dialled), move a bootstrap probe to its identify stage and
// send every parked request, queue by queue in arrival order.
Task<void> flush_parked_requests(NodeContext& ctx, const PeerId& peer,
                                 const libp2p::ConnectionEstablished& event);

// The identify record of `peer` arrived on `connection`: answer the bootstrap probe waiting on
// that connection (or on the peer), if any.
Task<void> complete_bootstrap_probe(NodeContext& ctx, const PeerId& peer,
                                    libp2p::ConnectionId connection,
                                    const libp2p::IdentifyInfo& info);

// The dial to `peer` failed: its parked read receipts go to the read-receipt retry path.
Task<void> hand_read_receipts_to_retry(NodeContext& ctx, const PeerId& peer,
                                       std::deque<NodeEntryPtr> receipts);

}  // namespace halvo::p2p
