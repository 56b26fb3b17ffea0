#include "p2p/bridge/bridge_recovery.h"

namespace halvo::p2p {

Task<void> recover_realtime_bridge(NodeContext&) {
  co_return;
}

Task<void> register_with_bridge(NodeContext&, const PeerId&) {
  co_return;
}

Task<void> recover_bridge_after_disconnect(NodeContext&, const PeerId&) {
  co_return;
}

}  // namespace halvo::p2p
