#include "p2p/handlers/protocol_events.h"

#include "p2p/dispatch/protocol_requests.h"

namespace halvo::p2p {

Task<void> handle_protocol_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  (void)complete_protocol_request(ctx, event);
  co_return;
}

Task<void> exchange_profile_on_connection(NodeContext&, const PeerId&) {
  co_return;
}

}  // namespace halvo::p2p
