#include "p2p/presence/presence_round.h"

namespace halvo::p2p {

Task<void> publish_presence(NodeContext&, bool) {
  co_return;
}

Task<void> probe_presence(NodeContext&) {
  co_return;
}

Task<void> https_presence_fallback(NodeContext&) {
  co_return;
}

Task<void> enter_deep_sleep(NodeContext&) {
  co_return;
}

Task<void> request_route_hints(NodeContext&, const PeerId&) {
  co_return;
}

}  // namespace halvo::p2p
