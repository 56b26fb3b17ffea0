#include "p2p/bridge/read_receipt_bridge.h"

namespace halvo::p2p {

bool send_read_receipt_via_bridge(NodeContext&, const SendReadReceipts&) {
  return false;
}

}  // namespace halvo::p2p
