// A swarm on the proxy stack: a peer outside the local network, over TCP or WebSocket, is
// reached only through the proxy (microsocks, with its credentials checked), local peers
// directly, QUIC and public addresses never around the proxy, and only local listen addresses
// announced.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "libp2p/net/proxy_server_fixture.h"
#include "libp2p/net/swarm_fixture.h"
#include "libp2p/net/websocket_test_server.h"
#include "libp2p/proxy_transport.h"

namespace halvo::libp2p {
namespace {

using test::SwarmHarness;
using test::SwarmNode;
using testing::ExternalProxy;

std::shared_ptr<const core::ProxyConfig> socks_at(std::uint16_t port,
                                                  std::optional<std::string> user = {},
                                                  std::optional<std::string> password = {}) {
  auto config = std::make_shared<core::ProxyConfig>();
  config->kind = core::ProxyKind::Socks5;
  config->host = "127.0.0.1";
  config->port = port;
  config->username = std::move(user);
  config->password = std::move(password);
  return config;
}

SwarmConfig proxied(std::shared_ptr<const core::ProxyConfig> proxy) {
  SwarmConfig config = test::test_config();
  proxy_swarm_config(config, std::move(proxy));
  return config;
}

// The transport error of the last failed dial, as text.
std::string last_dial_error(const SwarmNode& node) {
  const auto errors = node.all<OutgoingConnectionError>();
  if (errors.empty() || errors.back().error.transport_errors.empty())
    return "<none>";
  return errors.back().error.transport_errors.back().second.message();
}

std::uint16_t tcp_port_of(const Multiaddr& address) {
  for (const auto& c : address.components()) {
    if (c.protocol == Protocol::Tcp)
      return static_cast<std::uint16_t>(*c.number());
  }
  return 0;
}

TEST(ProxySwarm, APeerOutsideTheLanIsReachedThroughTheProxyOnly) {
  if (!ExternalProxy::available(ExternalProxy::Kind::Microsocks))
    GTEST_SKIP() << "microsocks is not installed (scripts/install-deps)";
  ExternalProxy proxy(ExternalProxy::Kind::Microsocks, "bob", "pw");
  ASSERT_TRUE(proxy.ready());
  SwarmHarness h;
  SwarmNode& a = h.add();
  // "LOCALHOST" is no local name (the test is case-sensitive), so this address goes through
  // the proxy, which resolves the name on its side to a's loopback listener.
  const Multiaddr far =
      Multiaddr::parse(fmt::format("/dns/LOCALHOST/tcp/{}", tcp_port_of(*a.listen_addr))).value();

  SwarmNode& wrong = h.add(proxied(socks_at(proxy.port(), "bob", "nope")), false);
  ASSERT_TRUE(wrong.swarm->dial(DialOpts::to_peer(a.id(), {far})));
  ASSERT_TRUE(h.run_until([&] { return wrong.count<OutgoingConnectionError>() == 1; }));
  EXPECT_EQ(last_dial_error(wrong), "proxy_auth_failed");

  SwarmNode& right = h.add(proxied(socks_at(proxy.port(), "bob", "pw")), false);
  ASSERT_TRUE(right.swarm->dial(DialOpts::to_peer(a.id(), {far})));
  ASSERT_TRUE(h.run_until([&] { return right.count<ConnectionEstablished>() == 1; }));
  EXPECT_TRUE(right.swarm->is_connected(a.id()));
}

// A WebSocket peer outside the local network: the tunnel goes to its host and port, the proxy
// resolves the name, and TLS checks the certificate against the address's name as without a
// proxy. With the proxy down the same dial fails as the proxy's failure: it went nowhere else.
TEST(ProxySwarm, AWebSocketPeerOutsideTheLanIsReachedThroughTheProxy) {
  if (!ExternalProxy::available(ExternalProxy::Kind::Microsocks))
    GTEST_SKIP() << "microsocks is not installed (scripts/install-deps)";
  ExternalProxy proxy(ExternalProxy::Kind::Microsocks);
  ASSERT_TRUE(proxy.ready());
  SwarmHarness h;
  test::WebSocketTestServer server(h.io(), true, test::WebSocketBehaviour::Libp2p);
  const PeerId& remote = server.identity().peer_id();
  const Multiaddr far =
      Multiaddr::parse(fmt::format("/dns4/LOCALHOST/tcp/{}/tls/sni/halvo.test/ws", server.port()))
          .value();
  auto websocket_proxied = [](std::uint16_t port) {
    SwarmConfig config = proxied(socks_at(port));
    config.websocket.ca_file = test::websocket_data_file("websocket_test_ca.pem");
    return config;
  };

  SwarmNode& node = h.add(websocket_proxied(proxy.port()), false);
  ASSERT_TRUE(node.swarm->dial(DialOpts::to_peer(remote, {far})));
  ASSERT_TRUE(h.run_until([&] {
    return node.count<ConnectionEstablished>() == 1 || node.count<OutgoingConnectionError>() == 1;
  }));
  ASSERT_EQ(node.count<ConnectionEstablished>(), 1u) << last_dial_error(node);
  EXPECT_EQ(node.all<ConnectionEstablished>()[0].endpoint.address, far.with_peer_id(remote));
  EXPECT_EQ(server.connections(), 1);

  SwarmNode& cut = h.add(websocket_proxied(testing::free_tcp_port()), false);
  ASSERT_TRUE(cut.swarm->dial(DialOpts::to_peer(remote, {far})));
  ASSERT_TRUE(h.run_until([&] { return cut.count<OutgoingConnectionError>() == 1; }));
  EXPECT_EQ(last_dial_error(cut), "proxy_unreachable");
  EXPECT_EQ(server.connections(), 1);
}

TEST(ProxySwarm, LanDirectAndNothingAroundTheProxy) {
  // The proxy is down: whatever needs it fails, and the local peer is still reached.
  const std::uint16_t dead = testing::free_tcp_port();
  SwarmHarness h;
  SwarmNode& a = h.add();
  SwarmNode& b = h.add(proxied(socks_at(dead)), false);
  ASSERT_TRUE(
      b.swarm->dial(DialOpts::to_peer(a.id(), {a.listen_addr->without_trailing_peer_id()})));
  ASSERT_TRUE(h.run_until([&] { return b.count<ConnectionEstablished>() == 1; }));

  const auto stranger = Keypair::generate().peer_id();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/ip4/203.0.113.7/tcp/4001", "proxy_unreachable"},
      {"/ip4/203.0.113.7/udp/4001/quic-v1",
       "/ip4/203.0.113.7/udp/4001/quic-v1 is not dialled while a proxy is in force"},
      {"/dnsaddr/bootstrap.example",
       "/dnsaddr/bootstrap.example is not dialled while a proxy is in force"},
      {"/ip4/203.0.113.7/tcp/443/wss", "proxy_unreachable"},
      {"/ip4/203.0.113.7/tcp/443/tls",
       "/ip4/203.0.113.7/tcp/443/tls is not dialled while a proxy is in force"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const std::size_t before = b.count<OutgoingConnectionError>();
    ASSERT_TRUE(b.swarm->dial(DialOpts::to_peer(stranger, {Multiaddr::parse(text).value()})));
    ASSERT_TRUE(h.run_until([&] { return b.count<OutgoingConnectionError>() > before; }));
    EXPECT_EQ(last_dial_error(b), error);
  }
}

TEST(ProxySwarm, OnlyLocalListenAddressesAreAnnounced) {
  SwarmHarness h;
  SwarmConfig config = proxied(socks_at(1));
  config.interface_addresses = test::ipv4_interfaces({"203.0.113.5", "192.168.7.2"});
  SwarmNode& a = h.add(std::move(config), false);
  ASSERT_TRUE(a.swarm->listen_on(Multiaddr::parse("/ip4/0.0.0.0/tcp/0").value()));
  h.drain();
  const auto addresses = a.swarm->listen_addresses();
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_TRUE(addresses[0].to_string().starts_with("/ip4/192.168.7.2/tcp/"));
  for (const auto& e : a.all<NewListenAddr>())
    EXPECT_TRUE(is_lan_multiaddr(e.address)) << e.address.to_string();
}

}  // namespace
}  // namespace halvo::libp2p
