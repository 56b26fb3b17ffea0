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

Task<void> reserve_on_fresh_relay_connection(NodeContext&, const PeerId&, const Multiaddr&) {
  co_return;
}

Task<void> handle_relay_reservation_error(NodeContext&, const PeerId&, const Multiaddr&,
                                          std::string_view) {
  co_return;
}

Task<void> cool_bootstrap_dial_lane(NodeContext&, const PeerId&, std::string_view,
                                    std::string_view) {
  co_return;
}

}  // namespace halvo::p2p
