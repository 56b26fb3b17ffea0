#include "p2p/events/parked_work.h"

namespace halvo::p2p {

Task<void> flush_parked_requests(NodeContext&, const PeerId&,
                                 const libp2p::ConnectionEstablished&) {
  co_return;
}

Task<void> complete_bootstrap_probe(NodeContext&, const PeerId&, libp2p::ConnectionId,
                                    const libp2p::IdentifyInfo&) {
  co_return;
}

Task<void> hand_read_receipts_to_retry(NodeContext&, const PeerId&,
                                       std::deque<NodeEntryPtr> receipts) {
  for (auto& receipt : receipts)
    abandon_entry(receipt);
  co_return;
}

}  // namespace halvo::p2p
