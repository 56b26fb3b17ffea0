#include "p2p/calls/call_expiry.h"

namespace halvo::p2p {

Task<void> sweep_expired_calls(NodeContext&) {
  co_return;
}

Task<void> send_missed_call_notice(NodeContext&, const PeerId&, NodeEntry&) {
  co_return;
}

}  // namespace halvo::p2p
