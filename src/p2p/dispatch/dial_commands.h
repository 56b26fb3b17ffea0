// The explicit dial and bootstrap-probe arms, and the handling of a dial that the swarm refuses
// at once.
// Runs on the node strand.
#pragma once

#include <vector>

#include "libp2p/swarm_event.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

// How old a parked bootstrap probe may grow before the next probe drops it.
inline constexpr std::chrono::seconds kBootstrapProbeMaxAge{15};

// DialAddress: refuses an address that does not parse (InvalidBootstrapNodeAddress) or is not
// dialable (Internal "Unsupported or non-routable multiaddr; use a TCP or relay route"). A bare
// address is dialled as it is and the reply waits under the dial's connection id; an address
// ending in /p2p/P answers Ok at once while P is connected, else dials P on that address alone
// and the reply waits for P's connection. A dial the swarm refuses is Internal with the dial
// error's text. An address of a stored bootstrap node goes through the node's dial lanes
// (relays/bootstrap_lanes.h) instead.
void dial_address(NodeContext& ctx, DialAddress command);

// ProbeBootstrapNode: the same parse and dialability checks (Internal "Unsupported transport
// on this platform"); drops probes 15 s old or older and an earlier probe of the same address;
// dials the address as it is and parks the probe under the dial's connection id.
void probe_bootstrap_node(NodeContext& ctx, ProbeBootstrapNode command);

}  // namespace halvo::p2p
