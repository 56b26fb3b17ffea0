#include "p2p/node/swarm_assembly.h"

#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/active_proxy.h"
#include "core/log.h"
#include "core/version.h"
#include "libp2p/identify_ping.h"
#include "libp2p/proxy_transport.h"
#include "libp2p/request_response.h"
#include "p2p/base/dial_filters.h"
#include "p2p/base/own_protocols.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo::p2p::node::swarm"};

// The operating system and architecture this program was built for, as the log shows them.
constexpr const char* kTargetOs = "linux";
#if defined(__x86_64__)
constexpr const char* kTargetArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kTargetArch = "aarch64";
#else
constexpr const char* kTargetArch = "unknown";
#endif

bool listen_or_warn(libp2p::Swarm& swarm, const std::string& text, const char* failure) {
  auto address = libp2p::Multiaddr::parse(text);
  if (!address) {
    log_warn(kLog, failure, {{"err", address.error().message()}});
    return false;
  }
  auto listener = swarm.listen_on(*address);
  if (!listener)
    log_warn(kLog, failure, {{"err", listener.error().message()}});
  return listener.has_value();
}

// Listens on the kept port first; when it is taken (or none was kept), on any port.
void listen_kept_or_any(libp2p::Swarm& swarm, std::uint16_t kept, bool free,
                        const std::string& kept_text, const char* any_text, const char* failure) {
  if (kept != 0 && free) {
    auto address = libp2p::Multiaddr::parse(kept_text);
    if (address && swarm.listen_on(*address))
      return;
  }
  if (kept != 0)
    log_info(kLog, "kept listen port not free; listening on a new one", {{"address", kept_text}});
  (void)listen_or_warn(swarm, any_text, failure);
}

}  // namespace

libp2p::SwarmConfig direct_swarm_config(const core::Clock& clock,
                                        boost::asio::thread_pool* blocking_pool,
                                        std::optional<libp2p::MdnsConfig> local_discovery,
                                        boost::asio::thread_pool* name_lookups) {
  libp2p::SwarmConfig config;
  config.idle_connection_timeout = std::chrono::milliseconds(kSwarmIdleConnectionTimeoutMs);
  config.upgrade.upgrade_timeout = std::chrono::seconds(10);
  config.dial_concurrency = 8;
  config.max_negotiating_inbound_streams = 128;
  config.identify.protocol_version = "/halvo/client/1.1";
  config.identify.agent_version = libp2p::node_agent_version();
  config.blocking_pool = blocking_pool;
  config.name_lookup_pool = name_lookups;
  config.clock = &clock;
  config.mdns = std::move(local_discovery);
  // Peers that DHT servers name are dialled only on addresses the node's own dial rules allow
  // (no loopback, unspecified or link-local host), so a hostile answer cannot aim the node at
  // its own machine.
  config.kad.address_filter = [](const libp2p::Multiaddr& a) { return is_dialable_addr(a); };
  return config;
}

core::Result<std::shared_ptr<libp2p::Swarm>> build_direct_swarm(
    boost::asio::io_context& io, const libp2p::Keypair& identity, const core::Clock& clock,
    boost::asio::thread_pool* blocking_pool, std::optional<libp2p::MdnsConfig> local_discovery,
    boost::asio::thread_pool* name_lookups) {
  try {
    auto config =
        direct_swarm_config(clock, blocking_pool, std::move(local_discovery), name_lookups);
    if (auto proxy = core::ActiveProxy::instance().current()) {
      log_info(kLog, "building the swarm on the proxy transport stack (fail-closed)");
      libp2p::proxy_swarm_config(config, std::move(proxy));
    }
    if (config.quic)
      config.quic = tune_quic_config(*config.quic);
    return libp2p::Swarm::create(io, identity.clone(), std::move(config));
  } catch (const std::exception& e) {
    return core::fail(core::AppError::internal(e.what()));
  }
}

void install_node_behaviours(libp2p::Swarm& swarm) {
  (void)add_own_protocols(swarm.request_response());
}

ListenPorts open_node_listeners(libp2p::Swarm& swarm, ListenPorts kept) {
  listen_kept_or_any(swarm, kept.tcp, tcp_port_free(kept.tcp),
                     fmt::format("/ip4/0.0.0.0/tcp/{}", kept.tcp), kTcpListenAddress,
                     "tcp listen failed");
  // The QUIC socket binds without sharing its port, so a taken port simply fails.
  listen_kept_or_any(swarm, kept.udp, true, fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", kept.udp),
                     kQuicListenAddress, "quic listen failed");
  const auto addresses = swarm.listen_addresses();
  return bound_listen_ports(addresses);
}

libp2p::QuicConfig tune_quic_config(libp2p::QuicConfig config) {
  config.max_idle_timeout = std::chrono::milliseconds(kQuicMaxIdleTimeoutMs);
  config.keep_alive_interval = std::chrono::milliseconds(kQuicKeepAliveIntervalMs);
  log_info(
      kLog, "libp2p QUIC config tuned",
      {{"app_version", core::kVersion},
       {"diagnostic_stamp", kDiagnosticStamp},
       {"quic_max_idle_timeout_ms", kQuicMaxIdleTimeoutMs},
       {"quic_keep_alive_interval_ms", kQuicKeepAliveIntervalMs},
       {"quic_handshake_timeout_ms", static_cast<std::int64_t>(config.handshake_timeout.count())},
       {"swarm_idle_connection_timeout_ms", kSwarmIdleConnectionTimeoutMs},
       {"relay_reservation_renew_after_ms", kRelayReservationRenewAfterMs}});
  return config;
}

void stamp_transport_runtime(const libp2p::PeerId& local_peer_id) {
  log_info(kLog, "libp2p transport runtime stamp",
           {{"app_version", core::kVersion},
            {"diagnostic_stamp", kDiagnosticStamp},
            {"target_os", kTargetOs},
            {"target_arch", kTargetArch},
            {"local_peer_id", local_peer_id.to_string()},
            {"quic_max_idle_timeout_ms", kQuicMaxIdleTimeoutMs},
            {"quic_keep_alive_interval_ms", kQuicKeepAliveIntervalMs},
            {"swarm_idle_connection_timeout_ms", kSwarmIdleConnectionTimeoutMs},
            {"relay_reservation_renew_after_ms", kRelayReservationRenewAfterMs},
            {"relay_maintenance_interval_ms", kRelayMaintenanceIntervalMs}});
}

}  // namespace halvo::p2p
