// The realtime-bridge route of a read receipt to a peer without an open connection.
// Runs on the node strand.
#pragma once

#include <functional>
#include <string>

#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

// Offers the receipt to a realtime bridge: true when a bridge frame has taken it over (a later
// failure then reaches `retry` with its reason, and a rejected answer with
// "bridge_receipt_rejected"), false when no bridge has a route or the frame cannot be built, so
// the caller uses its other routes and `retry` is not called.
[[nodiscard]] bool send_read_receipt_via_bridge(NodeContext& ctx, const SendReadReceipts& receipt,
                                                std::move_only_function<void(std::string)>& retry);

}  // namespace halvo::p2p
