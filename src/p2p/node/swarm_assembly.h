// The node's swarm on the direct transport stack: QUIC, TCP (no-delay, backlog from the
// transport), WebSocket and relay circuits, the last three upgraded with Noise and Yamux, DNS
// names resolved on the blocking pool; identify as "/halvo/client/1.1" with the agent
// "halvo/<version>"; the sixteen own request-response behaviours (seventeen protocol ids) with
// their limits and time-outs; idle connections closed after 2100 s, a QUIC connection whose peer
// is silent for 10 s closed, and a connection upgrade bounded by 10 s.
//
// Threading: build on the thread that runs (or will run) `io`; the swarm then lives on its own
// strand (libp2p/swarm.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/app_error.h"
#include "core/clock.h"
#include "libp2p/identity.h"
#include "libp2p/swarm.h"
#include "p2p/base/listen_ports.h"

namespace halvo::p2p {

inline constexpr const char* kTcpListenAddress = "/ip4/0.0.0.0/tcp/0";
inline constexpr const char* kQuicListenAddress = "/ip4/0.0.0.0/udp/0/quic-v1";

// Timings the node logs at start (milliseconds).
//
// A QUIC connection whose peer sends nothing for this long is closed. With the keep-alive a live
// peer answers every 5 s; a peer that crashed (kill -9, power loss) answers nothing, and its
// connection must end within seconds, not the half hour of the swarm's idle rule, or this node
// keeps sending on it and the restarted peer's own dial is the only way back.
inline constexpr std::int64_t kQuicMaxIdleTimeoutMs = 10000;
inline constexpr std::int64_t kQuicKeepAliveIntervalMs = 5000;
inline constexpr std::int64_t kSwarmIdleConnectionTimeoutMs = 2100000;
inline constexpr std::int64_t kRelayReservationRenewAfterMs = 1800000;
inline constexpr std::int64_t kRelayMaintenanceIntervalMs = 30000;
inline constexpr const char* kDiagnosticStamp = "relay-hop-diag-2026-06-15";

// The swarm settings of the direct stack on `clock` (which must outlive the swarm), with local
// discovery over mDNS when `local_discovery` is given. DNS names are resolved on `name_lookups`
// when given, else on the blocking pool.
[[nodiscard]] libp2p::SwarmConfig direct_swarm_config(
    const core::Clock& clock, boost::asio::thread_pool* blocking_pool,
    std::optional<libp2p::MdnsConfig> local_discovery = std::nullopt,
    boost::asio::thread_pool* name_lookups = nullptr);

// Builds the swarm (no behaviour of its own yet). Fails with Internal carrying the failing
// step's text.
[[nodiscard]] core::Result<std::shared_ptr<libp2p::Swarm>> build_direct_swarm(
    boost::asio::io_context& io, const libp2p::Keypair& identity, const core::Clock& clock,
    boost::asio::thread_pool* blocking_pool,
    std::optional<libp2p::MdnsConfig> local_discovery = std::nullopt,
    boost::asio::thread_pool* name_lookups = nullptr);

// Adds the own request-response protocols. Call on the swarm's strand, before listening.
void install_node_behaviours(libp2p::Swarm& swarm);

// Opens the node's listeners, on the ports in `kept` where they are free (0: any port, as for a
// kept port that is taken), and returns the ports they were bound to (0 where none); a listener
// that cannot be opened is logged ("tcp listen failed", "quic listen failed") and the node goes
// on without it. Call on the swarm's strand.
ListenPorts open_node_listeners(libp2p::Swarm& swarm, ListenPorts kept = {});

// The node's QUIC settings: `config` with the node's idle time-out (kQuicMaxIdleTimeoutMs) and
// keep-alive interval (kQuicKeepAliveIntervalMs), everything else (the handshake time-out among
// it) left as given. Logs INFO "libp2p QUIC config tuned" with the timings in force.
[[nodiscard]] libp2p::QuicConfig tune_quic_config(libp2p::QuicConfig config);

// The start-up line that records the transport timings of this build.
void stamp_transport_runtime(const libp2p::PeerId& local_peer_id);

}  // namespace halvo::p2p
