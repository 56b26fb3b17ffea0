// The settings of the QUIC transport (/quic-v1): time-outs, keep-alive and the bounds that hold
// each connection's memory and stream count whatever its peer sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/clock.h"

namespace halvo::libp2p {

inline constexpr std::string_view kQuicProtocolName = "quic-v1";

struct QuicConfig {
  // A connection that hears nothing from its peer for this long ends. The keep-alive below
  // keeps a connection with a live peer from reaching it, so connections stay until the swarm
  // itself lets them go.
  std::chrono::milliseconds max_idle_timeout{2100000};
  // A PING is sent when nothing else was sent for this long.
  std::chrono::milliseconds keep_alive_interval{5000};
  std::chrono::milliseconds handshake_timeout{5000};
  // Streams the peer may have open towards us at once (both directions are counted by QUIC
  // separately; the peer grants ours).
  std::uint64_t max_concurrent_streams = 256;
  // Flow-control windows: the most the peer may send before we read. They bound what a
  // connection buffers for streams nobody reads.
  std::uint64_t stream_window = 10000000;
  std::uint64_t connection_window = 15000000;
  // Bytes one stream holds that its peer has not acknowledged yet; writers wait above it.
  std::size_t max_unacked_per_stream = 1 << 20;
  // Inbound connections a listener holds in their handshake at once; more Initial packets from
  // new addresses are dropped until one finishes.
  std::size_t max_handshaking_inbound = 64;
  // Connections one listener serves at once (handshaking or established).
  std::size_t max_inbound_connections = 512;
  // Time for the transport's timers and QUIC timestamps. Must outlive every connection.
  const core::Clock* clock = &core::SystemClock::instance();
};

}  // namespace halvo::libp2p
