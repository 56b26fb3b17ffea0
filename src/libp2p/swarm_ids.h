// The ids the swarm gives its connections and listeners, shared by the swarm and its behaviours.
#pragma once

#include <cstdint>

namespace halvo::libp2p {

using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;

}  // namespace halvo::libp2p
