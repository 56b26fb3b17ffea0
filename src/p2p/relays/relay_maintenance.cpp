#include "p2p/relays/relay_maintenance.h"

namespace halvo::p2p {

Task<void> maintain_relay_reservations(NodeContext&, bool, bool) {
  co_return;
}

Task<void> reconnect_bootstrap_nodes(NodeContext&) {
  co_return;
}

Task<void> start_kad_refresh(NodeContext&) {
  co_return;
}

}  // namespace halvo::p2p
