#include "p2p/devices/nearby_sync.h"

namespace halvo::p2p {

Task<void> start_nearby_own_device_sync(NodeContext&, const PeerId&) {
  co_return;
}

}  // namespace halvo::p2p
