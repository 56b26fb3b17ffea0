// Which addresses count as the local network, what a proxy dial targets, and the route each
// kind of address takes while a proxy is in force.
#include "libp2p/proxy_transport.h"

#include <gtest/gtest.h>

#include "libp2p/swarm.h"

namespace halvo::libp2p {
namespace {

Multiaddr ma(const std::string& text) {
  auto parsed = Multiaddr::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

TEST(IsLanMultiaddr, PrivateLoopbackLinkLocalAndLocalNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/ip4/192.168.1.20/tcp/4001", true},
      {"/ip4/10.0.0.1/tcp/1", true},
      {"/ip4/172.16.0.1/tcp/1", true},
      {"/ip4/172.31.255.255/tcp/1", true},
      {"/ip4/172.15.0.1/tcp/1", false},
      {"/ip4/172.32.0.1/tcp/1", false},
      {"/ip4/127.0.0.1/tcp/1", true},
      {"/ip4/169.254.3.4/tcp/1", true},
      {"/ip4/203.0.113.7/tcp/4001", false},
      {"/ip4/100.64.0.1/tcp/1", false},
      {"/ip6/fd00::1/tcp/1", true},
      {"/ip6/fe80::1/tcp/1", true},
      {"/ip6/::1/tcp/1", true},
      {"/ip6/::2/tcp/1", false},
      {"/ip6/2001:db8::1/tcp/1", false},
      {"/dns4/printer.local/tcp/1", true},
      {"/dns/localhost/tcp/1", true},
      {"/dns/LOCALHOST/tcp/1", false},
      {"/dns/PRINTER.LOCAL/tcp/1", false},
      {"/dns/example.com/tcp/1", false},
      {"/dnsaddr/bootstrap.local", false},
      {"/tcp/1", false},
  };
  for (const auto& [text, lan] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_lan_multiaddr(ma(text)), lan);
  }
}

TEST(MultiaddrHostPort, LastHostAndTcpPortOrNothing) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::uint16_t>> want;
  };
  // Parts after the TCP port, such as /p2p or /ws, do not hide it. A UDP port, a missing port or a
  // missing host gives nothing.
  const std::vector<Case> cases = {
      {"/ip4/203.0.113.7/tcp/4001", std::make_pair("203.0.113.7", 4001)},
      {"/ip6/2001:db8::1/tcp/443/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN",
       std::make_pair("2001:db8::1", 443)},
      {"/dns4/peer.example/tcp/80/ws", std::make_pair("peer.example", 80)},
      {"/ip4/203.0.113.7/udp/4001/quic-v1", std::nullopt},
      {"/ip4/203.0.113.7", std::nullopt},
      {"/tcp/80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = multiaddr_host_port(ma(c.text));
    // Stops the test on a mismatch, so c.want holds a value whenever got does below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->first);
      EXPECT_EQ(got->port, c.want->second);
    }
  }
}

TEST(ProxyRoute, LanDirectPublicThroughTheProxyAndNothingAround) {
  const std::vector<std::pair<std::string, ProxyRoute>> cases = {
      {"/ip4/192.168.1.20/tcp/4001", ProxyRoute::Direct},
      {"/ip4/203.0.113.7/tcp/4001", ProxyRoute::ThroughProxy},
      {"/dns4/peer.example/tcp/4001", ProxyRoute::ThroughProxy},
      {"/dns/LOCALHOST/tcp/4001", ProxyRoute::ThroughProxy},
      {"/ip4/203.0.113.7/udp/4001/quic-v1", ProxyRoute::Refused},
      {"/ip4/192.168.1.20/udp/4001/quic-v1", ProxyRoute::Refused},
      {"/dnsaddr/bootstrap.example", ProxyRoute::Refused},
      {"/ip4/203.0.113.7/tcp/443/wss", ProxyRoute::WebSocketThroughProxy},
      {"/dns4/peer.example/tcp/443/tls/sni/peer.example/ws", ProxyRoute::WebSocketThroughProxy},
      {"/ip4/203.0.113.7/tcp/443/tls", ProxyRoute::Refused},
      {"/ip4/203.0.113.7/udp/443/quic-v1/ws", ProxyRoute::Refused},
      {"/ip4/192.168.1.20/tcp/80/ws", ProxyRoute::Direct},
      {"/memory/7", ProxyRoute::Refused},
  };
  for (const auto& [text, route] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(proxy_route(ma(text)), route);
  }
}

TEST(ProxySwarmConfig, NoQuicNoHolePunchingNoReachabilityTests) {
  SwarmConfig config;
  // QUIC must be on by default, or the later check that it is off would prove nothing.
  ASSERT_TRUE(config.quic.has_value());
  auto proxy = std::make_shared<core::ProxyConfig>();
  proxy_swarm_config(config, proxy);
  // Compares pointers: the config shares the caller's proxy object and holds no copy of it.
  EXPECT_EQ(config.outbound_proxy, proxy);
  EXPECT_FALSE(config.quic.has_value());
  EXPECT_FALSE(config.dcutr.enabled);
  EXPECT_FALSE(config.autonat.enabled);
}

TEST(HidePublicListenAddresses, KeepsOnlyLocalOnes) {
  std::vector<Multiaddr> addresses = {ma("/ip4/203.0.113.5/tcp/4001"),
                                      ma("/ip4/192.168.7.2/tcp/4001"), ma("/ip6/::1/tcp/4001"),
                                      ma("/ip6/2001:db8::5/tcp/4001")};
  // Edits the vector in place; the comparison below also requires the remaining addresses to keep
  // their order.
  hide_public_listen_addresses(addresses);
  EXPECT_EQ(addresses,
            (std::vector<Multiaddr>{ma("/ip4/192.168.7.2/tcp/4001"), ma("/ip6/::1/tcp/4001")}));
}

}  // namespace
}  // namespace halvo::libp2p
