// The swarm's transport policy while an outbound proxy is in force: nothing leaves the machine
// for a peer outside the local network except through the proxy.
//
// - Plain TCP addresses of the local network are dialled directly; every other plain TCP
//   address, an IP or a DNS name, is dialled through the proxy, the name sent to the proxy
//   unresolved. The tunnel carries the usual Noise and Yamux upgrade.
// - WebSocket addresses (/ws, /wss, /tls/ws) outside the local network are dialled through the
//   proxy too: the tunnel goes to their host and port, the name sent unresolved, and carries
//   TLS (checked against the address's name as without a proxy) and the WebSocket handshake.
// - QUIC and UDP addresses and /dnsaddr names (a DNS lookup outside the proxy) are not dialled
//   at all.
// - Listeners announce only local-network addresses and accept only local-network peers.
// - No QUIC transport, no hole punching and no reachability tests (proxy_swarm_config).
// Relay circuits are dialled by reaching the relay under the same rules.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/proxy_config.h"
#include "libp2p/address.h"
#include "libp2p/connection.h"
#include "libp2p/proxy_dial.h"
#include "libp2p/websocket_transport.h"

namespace halvo::libp2p {

struct SwarmConfig;

// The first host component decides: /dns* names ending in ".local" (case-sensitive, at least
// six bytes) or exactly "localhost"; IPv4 in 10/8, 172.16/12, 192.168/16, 127/8, 169.254/16;
// IPv6 in fc00::/7, fe80::/10 or ::1. No host component: not local. /dnsaddr names no host.
[[nodiscard]] bool is_lan_multiaddr(const Multiaddr& address);

// The host (last /dns*, /ip4 or /ip6) and /tcp port; none with /udp, /quic or /quic-v1
// anywhere, or without a host or a port.
[[nodiscard]] std::optional<ProxyTarget> multiaddr_host_port(const Multiaddr& address);

enum class ProxyRoute {
  Direct,                 // a local-network address: dialled as without a proxy
  ThroughProxy,           // a plain TCP address outside the local network
  WebSocketThroughProxy,  // a WebSocket address outside the local network
  Refused,                // nothing may carry it while the proxy is in force
};
// The route of an address without its /p2p-circuit part (relay circuits are routed by their
// relay's address).
[[nodiscard]] ProxyRoute proxy_route(const Multiaddr& address);

// Dials `address` (a ThroughProxy address) through the proxy and upgrades the tunnel as an
// outbound connection; the proxy dial and the upgrade share config.upgrade_timeout. The
// connection's remote address is `address` itself.
Task<Expected<std::shared_ptr<Connection>>> dial_through_proxy(
    std::shared_ptr<const core::ProxyConfig> proxy, Multiaddr address, const Keypair& identity,
    std::optional<PeerId> expected, UpgradeConfig config, const core::Clock& clock);

// Dials a WebSocketThroughProxy `address` (with its /p2p when known): a tunnel to its host and
// port, then `websocket` secures, opens and upgrades it; the tunnel must stand within
// config.upgrade_timeout.
Task<Expected<std::shared_ptr<Connection>>> dial_websocket_through_proxy(
    std::shared_ptr<const core::ProxyConfig> proxy, Multiaddr address,
    WebSocketTransport& websocket, UpgradeConfig config, const core::Clock& clock);

// The log target of the proxy stack's own events.
extern const core::Logger kProxyTransportLog;

// Drops the addresses outside the local network from a listener's addresses, logging each
// ("listen address hidden: proxy mode advertises LAN only").
void hide_public_listen_addresses(std::vector<Multiaddr>& addresses);

// Puts the swarm on the proxy stack: the proxy in force, no QUIC, no hole punching, no
// reachability tests.
void proxy_swarm_config(SwarmConfig& config, std::shared_ptr<const core::ProxyConfig> proxy);

}  // namespace halvo::libp2p
