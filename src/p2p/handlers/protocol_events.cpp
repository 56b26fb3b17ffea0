#include "p2p/handlers/protocol_events.h"

namespace halvo::p2p {

Task<void> handle_protocol_event(NodeContext&, libp2p::RequestResponseEvent) {
  co_return;
}

Task<void> exchange_profile_on_connection(NodeContext&, const PeerId&) {
  co_return;
}

}  // namespace halvo::p2p
