// The realtime-bridge route of a read receipt to a peer without an open connection.
// Runs on the node strand.
#pragma once

#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

// Offers a copy of the receipt to a realtime bridge: true when a bridge frame has taken it
// over, false when the caller must use another route. The bridge route is not built yet: no
// bridge is ever eligible, so it always answers false.
[[nodiscard]] bool send_read_receipt_via_bridge(NodeContext& ctx, const SendReadReceipts& receipt);

}  // namespace halvo::p2p
