// The standby registration: when the bridge node that holds this node's only live registration
// degrades (its registration was refused or failed, a frame to it failed or timed out), this
// node registers with one more bridge node before the primary is lost, so that frames for it
// keep a way in. Nothing is warmed while another registration is live or any registration is
// still in flight (either road); the standby is never the degraded node, must be reachable (a
// connection or a C-HTTP road) and out of its registration cool-down, and is the first such node
// in peer-id text order.
//
// Runs on the node strand.
#pragma once

#include "p2p/base/context.h"

namespace halvo::p2p {

void warm_standby_bridge(NodeContext& ctx, const PeerId& degraded);

}  // namespace halvo::p2p
