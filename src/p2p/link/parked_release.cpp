/*
 * Connects the swarm-event hooks to the plain functions of parked_work.h. No hook suspends, so
 * each finishes its work in one go on the strand.
 */
#include "p2p/link/parked_release.h"

#include "p2p/link/parked_work.h"

namespace halvo::p2p {

// The peer argument is unused; the released work is looked up by the peer in `event`.
Task<void> flush_parked_requests(NodeContext& ctx, const PeerId&,
                                 const libp2p::ConnectionEstablished& event) {
  release_waiting_work(ctx, event);
  co_return;
}

Task<void> complete_bootstrap_probe(NodeContext& ctx, const PeerId& peer,
                                    libp2p::ConnectionId connection,
                                    const libp2p::IdentifyInfo& info) {
  (void)answer_bootstrap_probe(ctx.state, connection, probe_outcome_from_identify(peer, info));
  co_return;
}

Task<void> hand_read_receipts_to_retry(NodeContext&, const PeerId&,
                                       std::deque<NodeEntryPtr> receipts) {
  for (auto& receipt : receipts)
    abandon_entry(receipt);
  co_return;
}

}  // namespace halvo::p2p
