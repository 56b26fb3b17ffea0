// Ping results: a connection whose pings time out or fail is closed (only that connection); a
// peer that does not speak ping keeps its connection. Hole-punch and reachability results are in
// reachability_events.h.
// Runs on the node strand.
#pragma once

#include "libp2p/identify_ping.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

Task<void> on_ping_event(NodeContext& ctx, const libp2p::PingEvent& event);

}  // namespace halvo::p2p
