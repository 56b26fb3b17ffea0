// The ping protocol (libp2p ping specification, "/ipfs/ping/1.0.0"): the dialer sends 32
// random bytes, the listener echoes them, and the same stream is reused for the next ping.
#pragma once

#include <chrono>

#include "libp2p/byte_stream.h"

namespace halvo::libp2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingSize = 32;

// One round on an open ping stream: the measured round trip. Protocol when the echo differs.
Task<Expected<std::chrono::nanoseconds>> ping_once(ByteStream& stream);

// Echoes 32-byte blocks until the remote closes its side or the stream fails.
Task<void> serve_ping(ByteStream& stream);

}  // namespace halvo::libp2p
