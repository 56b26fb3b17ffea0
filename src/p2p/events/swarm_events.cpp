#include "p2p/events/swarm_events.h"

namespace halvo::p2p {

Task<void> handle_swarm_event(NodeContext&, libp2p::SwarmEvent) {
  co_return;
}

}  // namespace halvo::p2p
