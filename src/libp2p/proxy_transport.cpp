/*
 * Classifies multiaddresses by network and transport, and turns those that need it into
 * connections tunnelled through the outbound proxy. proxy_route combines multiaddr_host_port and
 * is_lan_multiaddr to pick a route; the two dial coroutines extract the target again, open the
 * tunnel with proxy_dial and put the peer protocols on its socket. The plain dial upgrades a
 * TcpStream itself, while the other hands the socket to the WebSocket transport. The helper
 * coroutines borrow plain pointers to objects in the dialling coroutine's frame, so that coroutine
 * has to await them to their end.
 */
#include "libp2p/proxy_transport.h"

#include <array>

#include <boost/asio/ip/address.hpp>

#include "libp2p/detail/timeout.h"
#include "libp2p/swarm.h"
#include "libp2p/tcp_stream.h"

namespace halvo::libp2p {
namespace {

bool is_lan_ipv4(const std::array<unsigned char, 4>& b) {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         b[0] == 127 || (b[0] == 169 && b[1] == 254);
}

bool is_lan_ipv6(const std::array<unsigned char, 16>& b) {
  if ((b[0] & 0xFE) == 0xFC)  // fc00::/7
    return true;
  // The top two bits of the second byte complete the ten-bit prefix: febf:: matches (0xBF & 0xC0
  // is 0x80), fec0:: does not.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)  // fe80::/10
    return true;
  for (std::size_t i = 0; i < 15; ++i) {
    if (b[i] != 0)
      return false;
  }
  return b[15] == 1;  // ::1
}

bool is_lan_name(std::string_view name) {
  return name == "localhost" || (name.size() >= 6 && name.ends_with(".local"));
}

bool is_host(Protocol p) {
  return p == Protocol::Ip4 || p == Protocol::Ip6 || p == Protocol::Dns || p == Protocol::Dns4 ||
         p == Protocol::Dns6;
}

// The dial under the deadline. Plain pointers only: the frame outliving its caller's objects
// is ruled out by the deadline, which waits for it.
Task<Expected<std::shared_ptr<Connection>>> tunnel_and_upgrade(
    const core::ProxyConfig* proxy, const Multiaddr* address, const ProxyTarget* target,
    const Keypair* identity, const std::optional<PeerId>* expected, const UpgradeConfig* config,
    const core::Clock* clock) {
  // The dial may use the whole limit, but the caller's deadline runs over dial and upgrade
  // together, so a slow dial leaves less time for the upgrade.
  auto dial = proxy_dial(*proxy, *target, config->upgrade_timeout, *clock);
  HALVO_CO_TRY_ASSIGN(auto socket, co_await std::move(dial));
  set_connection_options(socket, config->tcp_user_timeout_ms);
  auto stream = std::make_unique<TcpStream>(std::move(socket));
  Multiaddr local = stream->local_address();
  // The far end of this socket is the proxy, so the connection is given the peer's own address as
  // its remote one.
  Multiaddr remote = *address;
  auto upgrade = upgrade_outbound(std::move(stream), *identity, *expected, std::move(local),
                                  std::move(remote), *config);
  auto upgraded = co_await std::move(upgrade);
  co_return upgraded;
}

// The tunnel under the deadline, then the WebSocket layers on it. Plain pointers, as above.
Task<Expected<std::shared_ptr<Connection>>> tunnel_websocket(
    const core::ProxyConfig* proxy, const Multiaddr* address, const ProxyTarget* target,
    WebSocketTransport* websocket, const UpgradeConfig* config, const core::Clock* clock) {
  // The limit passed here covers the tunnel only, not the WebSocket steps that follow it.
  auto dial = proxy_dial(*proxy, *target, config->upgrade_timeout, *clock);
  HALVO_CO_TRY_ASSIGN(auto socket, co_await std::move(dial));
  set_connection_options(socket, config->tcp_user_timeout_ms);
  auto opened = websocket->dial_over(std::move(socket), *address);
  auto connection = co_await std::move(opened);
  co_return connection;
}

}  // namespace

const core::Logger kProxyTransportLog{"halvo::libp2p::proxy_transport"};

void hide_public_listen_addresses(std::vector<Multiaddr>& addresses) {
  std::erase_if(addresses, [](const Multiaddr& a) {
    if (is_lan_multiaddr(a))
      return false;
    log_debug(kProxyTransportLog, "listen address hidden: proxy mode advertises LAN only",
              {{"address", a.to_string()}});
    return true;
  });
}

bool is_lan_multiaddr(const Multiaddr& address) {
  for (const auto& c : address.components()) {
    switch (c.protocol) {
      case Protocol::Ip4: {
        std::array<unsigned char, 4> b{};
        // A value of the wrong length cannot be judged and counts as not local, which keeps it off
        // the direct route.
        if (c.value.size() != b.size())
          return false;
        std::copy(c.value.begin(), c.value.end(), b.begin());
        return is_lan_ipv4(b);
      }
      case Protocol::Ip6: {
        std::array<unsigned char, 16> b{};
        if (c.value.size() != b.size())
          return false;
        std::copy(c.value.begin(), c.value.end(), b.begin());
        return is_lan_ipv6(b);
      }
      case Protocol::Dns:
      case Protocol::Dns4:
      case Protocol::Dns6:
        return is_lan_name(
            std::string_view(reinterpret_cast<const char*>(c.value.data()), c.value.size()));
      default:
        break;
    }
  }
  return false;
}

std::optional<ProxyTarget> multiaddr_host_port(const Multiaddr& address) {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  for (const auto& c : address.components()) {
    // Checked for every component, even once host and port are known, because a later one can
    // still rule the address out.
    if (c.protocol == Protocol::Udp || c.protocol == Protocol::Quic ||
        c.protocol == Protocol::QuicV1)
      return std::nullopt;
    if (is_host(c.protocol)) {
      host = c.value_text();
    } else if (c.protocol == Protocol::Tcp) {
      const auto n = c.number();
      // A larger number is ignored, not truncated: 65537 would otherwise become port 1.
      if (n && *n <= 65535)
        port = static_cast<std::uint16_t>(*n);
    }
  }
  if (!host || !port)
    return std::nullopt;
  return ProxyTarget{std::move(*host), *port};
}

ProxyRoute proxy_route(const Multiaddr& address) {
  const auto parts = address.components();
  if (parts.empty() || parts.front().protocol == Protocol::Dnsaddr)
    return ProxyRoute::Refused;
  bool websocket = false;
  for (const auto& c : parts) {
    if (c.protocol == Protocol::Ws || c.protocol == Protocol::Wss || c.protocol == Protocol::Tls)
      websocket = true;
    if (c.protocol == Protocol::Memory)
      return ProxyRoute::Refused;
  }
  // This comes before the local-network test, so a QUIC address on the local network is refused
  // too and never becomes Direct.
  if (!multiaddr_host_port(address))
    return ProxyRoute::Refused;
  if (is_lan_multiaddr(address))
    return ProxyRoute::Direct;
  if (!websocket)
    return ProxyRoute::ThroughProxy;
  // /tls without a WebSocket on top has no transport here.
  return is_websocket_address(address) ? ProxyRoute::WebSocketThroughProxy : ProxyRoute::Refused;
}

Task<Expected<std::shared_ptr<Connection>>> dial_through_proxy(
    std::shared_ptr<const core::ProxyConfig> proxy, Multiaddr address, const Keypair& identity,
    std::optional<PeerId> expected, UpgradeConfig config, const core::Clock& clock) {
  const auto target = multiaddr_host_port(address);
  if (!target || !proxy)
    co_return fail(ErrorKind::Unsupported, "no proxy dial for " + address.to_string());
  const Multiaddr remote = address.without_trailing_peer_id();
  auto operation =
      tunnel_and_upgrade(proxy.get(), &remote, &*target, &identity, &expected, &config, &clock);
  std::string what = "proxied connection set-up";
  auto connection =
      co_await detail::with_timeout(std::move(operation), config.upgrade_timeout, what, clock);
  // A time-out of the surrounding deadline or of the upgrade carries no proxy code. It is
  // replaced, so the caller sees one code for the whole set-up; an error that already has a proxy
  // code passes unchanged.
  if (!connection && connection.error().kind() == ErrorKind::Timeout &&
      !proxy_dial_code_of(connection.error()))
    co_return std::unexpected(proxy_dial_error(ProxyDialCode::Timeout));
  co_return connection;
}

void proxy_swarm_config(SwarmConfig& config, std::shared_ptr<const core::ProxyConfig> proxy) {
  config.outbound_proxy = std::move(proxy);
  // QUIC runs over UDP, which the proxy's TCP tunnel cannot carry.
  config.quic.reset();
  config.dcutr.enabled = false;
  config.autonat.enabled = false;
}

Task<Expected<std::shared_ptr<Connection>>> dial_websocket_through_proxy(
    std::shared_ptr<const core::ProxyConfig> proxy, Multiaddr address,
    WebSocketTransport& websocket, UpgradeConfig config, const core::Clock& clock) {
  const auto target = multiaddr_host_port(address);
  if (!target || !proxy)
    co_return fail(ErrorKind::Unsupported, "no proxy dial for " + address.to_string());
  auto operation = tunnel_websocket(proxy.get(), &address, &*target, &websocket, &config, &clock);
  auto connection = co_await std::move(operation);
  co_return connection;
}

}  // namespace halvo::libp2p
