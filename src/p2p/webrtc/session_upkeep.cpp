#include "p2p/webrtc/session_upkeep.h"

namespace halvo::p2p {

Task<void> prune_webrtc_sessions(NodeContext&) {
  co_return;
}

Task<void> unpark_outbox_over_webrtc(NodeContext&) {
  co_return;
}

}  // namespace halvo::p2p
