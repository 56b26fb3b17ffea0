// One native swarm per run of an interop peer program (halvo_kad_peer, halvo_relay_peer): its
// result lines on stdout and the event loop that ends the run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "libp2p/swarm.h"

namespace halvo::test {

// Writes one result line to stdout and flushes it, so that the script reading it sees it now.
void say(const std::string& line);

// Runs one swarm with a fresh key on its own io_context: prints "PEER <own id>", calls `start`
// on the swarm's executor, then hands each event to `on_event` until it returns an exit code
// (the swarm is closed then) or `limit` passes (exit code 1). `linger`: how long the swarm keeps
// serving after the outcome before it closes, so that a peer whose side of a connection finishes a
// moment later (a QUIC server's handshake ends after the client's) is not cut off by this
// program's exit.
int run_swarm(
    libp2p::SwarmConfig config, std::chrono::milliseconds limit,
    const std::function<void(libp2p::Swarm&)>& start,
    const std::function<std::optional<int>(libp2p::Swarm&, const libp2p::SwarmEvent&)>& on_event,
    std::chrono::milliseconds linger = std::chrono::milliseconds(0));

}  // namespace halvo::test
