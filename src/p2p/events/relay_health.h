// Cool-downs of relay nodes and of their bases after failures, and the idle-pacing questions
// the swarm-event handling asks. Each updates the relay state (base/relay_state.h) and logs.
// Runs on the node strand.
#pragma once

#include <string_view>

#include "p2p/base/context.h"
#include "p2p/delivery/outbox_due.h"  // in_background_idle, which the callers ask too

namespace halvo::p2p {

// Raises the base's failure streak (saturating) and cools it for 180 s x 2^min(streak - 1, 8),
// at most 1800 s: "relay base marked unhealthy".
void mark_relay_base_unhealthy(NodeState& state, const PeerId& relay, const Multiaddr& base,
                               std::string_view reason);
// Cools the relay peer for 180 s: "relay peer marked unhealthy".
void mark_relay_peer_unhealthy(NodeState& state, const PeerId& relay, std::string_view reason);

// In deep sleep: the idle round has started and deep sleep was entered in it.
[[nodiscard]] bool in_deep_sleep(const NodeState& state);

}  // namespace halvo::p2p
