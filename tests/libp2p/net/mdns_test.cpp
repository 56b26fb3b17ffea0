// The swarm's mDNS member on the loopback interface: swarms find each other's listen
// addresses, a swarm that goes quiet is reported expired once its records run out, and a
// service that cannot start leaves the swarm working without it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "libp2p/net/swarm_fixture.h"
#include "libp2p/swarm.h"

namespace halvo::libp2p {
namespace {

using test::SwarmHarness;
using test::SwarmNode;
using test::test_config;

// Multicast on loopback, on a port of this process's own (next to the mDNS service tests').
SwarmConfig mdns_config() {
  SwarmConfig config = test_config();
  MdnsConfig mdns;
  mdns.interface_address = "127.0.0.1";
  mdns.port = static_cast<std::uint16_t>(40000 + getpid() % 20000 + 1);
  mdns.ttl = std::chrono::seconds(2);
  mdns.query_interval = std::chrono::milliseconds(200);
  config.mdns = mdns;
  return config;
}

template <class K>
MdnsEvent::Peers mdns_peers(const SwarmNode& node) {
  MdnsEvent::Peers out;
  for (const auto& e : node.all<MdnsEvent>()) {
    if (const auto* k = std::get_if<K>(&e.kind))
      out.insert(out.end(), k->peers.begin(), k->peers.end());
  }
  return out;
}

bool has_peer(const MdnsEvent::Peers& peers, const PeerId& peer) {
  return std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.first == peer; });
}

TEST(SwarmMdns, FindsListenAddressesAndReportsSilentPeersExpired) {
  SwarmHarness h;
  SwarmNode& a = h.add(mdns_config());
  SwarmNode& b = h.add(mdns_config());
  ASSERT_TRUE(a.swarm->mdns().enabled());
  ASSERT_TRUE(h.run_until([&] {
    return has_peer(mdns_peers<MdnsEvent::Discovered>(a), b.id()) &&
           has_peer(mdns_peers<MdnsEvent::Discovered>(b), a.id());
  }));
  const auto found = mdns_peers<MdnsEvent::Discovered>(a);
  ASSERT_EQ(found.size(), 1u);  // heard many times, reported once
  EXPECT_EQ(found[0].second, *b.listen_addr);
  EXPECT_TRUE(mdns_peers<MdnsEvent::Expired>(a).empty());

  b.swarm->close();
  ASSERT_TRUE(h.run_until([&] { return has_peer(mdns_peers<MdnsEvent::Expired>(a), b.id()); },
                          std::chrono::seconds(15)));
  EXPECT_EQ(mdns_peers<MdnsEvent::Expired>(a)[0].second, *b.listen_addr);
}

TEST(SwarmMdns, AServiceThatCannotStartLeavesTheSwarmWorking) {
  SwarmConfig config = mdns_config();
  config.mdns->interface_address = "not an address";
  SwarmHarness h;
  SwarmNode& lonely = h.add(config);
  SwarmNode& other = h.add(test_config(), false);
  EXPECT_FALSE(lonely.swarm->mdns().enabled());
  ASSERT_TRUE(other.swarm->dial(DialOpts::to_peer(lonely.id(), {*lonely.listen_addr})));
  EXPECT_TRUE(h.run_until([&] { return other.swarm->is_connected(lonely.id()); }));
}

}  // namespace
}  // namespace halvo::libp2p
