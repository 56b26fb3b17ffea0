#include "p2p/bridge/bridge_recovery.h"

namespace halvo::p2p {

Task<void> recover_realtime_bridge(NodeContext&) {
  co_return;
}

}  // namespace halvo::p2p
