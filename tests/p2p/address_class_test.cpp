// Transport kinds, dial tiers, transport bases, equivalence and the peer-suffix and relay cuts.
#include "p2p/base/address_class.h"

#include <gtest/gtest.h>

#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using testing::ma;
using testing::test_peer;

// Pins the kind and tier that each address text yields. In these rows a private range adds 6 to
// the public tier: QUIC on 443 goes from 0 to 6 and TCP on 443 from 1 to 7. The bare peer address
// has no transport and ends at 11, against 5 for the public "other" row.
TEST(AddressClass, KindAndTierPerAddress) {
  struct Case {
    std::string addr;
    std::string kind;
    // Lower is dialled earlier; see DialOrderIsTierThenText.
    int tier;
  };
  const Case cases[] = {
      {"/ip4/203.0.113.5/udp/443/quic-v1", "quic", 0},
      {"/ip4/10.1.2.3/udp/443/quic-v1", "quic", 6},
      {"/ip4/203.0.113.5/tcp/443/ws", "wss", 1},  // plain ws: kind wss, no TLS in the tier
      {"/ip4/203.0.113.5/tcp/443/tls/ws", "wss", 2},
      {"/dns4/relay.example.org/tcp/443/tls/ws", "wss", 2},
      {"/dns4/relay.example.org/tcp/443/wss", "wss", 2},
      {"/ip4/203.0.113.5/udp/4001/quic-v1", "quic", 3},
      {"/ip4/203.0.113.5/tcp/4001", "tcp", 4},
      {"/ip4/203.0.113.5/udp/443/quic", "other", 5},  // pre-standard QUIC
      {"/ip4/172.15.0.1/tcp/443", "tcp", 1},
      {"/ip4/127.0.0.1/tcp/443", "tcp", 1},  // loopback is not a private range here
      {"/ip4/172.31.0.1/tcp/443", "tcp", 7},
      {"/ip6/fd00::1/udp/443/quic-v1", "quic", 6},
      {"/ip6/fe80::1/udp/443/quic-v1", "quic", 0},
      {"/p2p/" + test_peer(1).to_string(), "other", 11},
      // A host name that spells a protocol is not that protocol.
      {"/dns4/wss.example.org/tcp/443", "tcp", 1},
      {"/dns4/wss/tcp/443", "tcp", 1},
      // The last TCP port counts for the tier.
      {"/ip4/203.0.113.5/tcp/4001/p2p/" + test_peer(2).to_string() +
           "/p2p-circuit/ip4/203.0.113.6/tcp/443",
       "tcp", 1},
  };
  for (const auto& c : cases) {
    const auto addr = ma(c.addr);
    EXPECT_EQ(addr_transport_kind(addr), c.kind) << c.addr;
    EXPECT_EQ(classify_dial_addr(addr).tier, c.tier) << c.addr;
    // The classification must carry the address text unchanged, since that text breaks ties within
    // a tier.
    EXPECT_EQ(classify_dial_addr(addr).text, addr.to_string());
  }
}

// The base takes the first port, unlike the tier, which takes the last: the circuit row gives
// tcp:4001 and not tcp:9. With no port at all, the whole address text follows the kind.
TEST(AddressClass, TransportBaseUsesTheFirstPortOrTheWholeText) {
  const auto peer = test_peer(1);
  const auto only_peer = ma("/p2p/" + peer.to_string());
  struct Case {
    std::string addr;
    std::string base;
  };
  const Case cases[] = {
      {"/ip4/203.0.113.5/udp/443/quic-v1", "quic:443"},
      {"/ip4/203.0.113.5/tcp/4001", "tcp:4001"},
      {"/dns4/x.example/tcp/443/tls/ws", "wss:443"},
      {"/ip4/203.0.113.5/tcp/4001/p2p/" + peer.to_string() + "/p2p-circuit/ip4/1.2.3.4/tcp/9",
       "tcp:4001"},
      {only_peer.to_string(), "other:" + only_peer.to_string()},
  };
  for (const auto& c : cases) {
    const auto base = addr_transport_and_port(peer, ma(c.addr));
    EXPECT_EQ(base.text, c.base) << c.addr;
    EXPECT_EQ(base.peer, peer);
  }
  // Peer and IP are the same here, so the inequality can come only from the kind and port,
  // quic:443 against tcp:4001.
  EXPECT_NE(addr_transport_and_port(peer, ma("/ip4/1.2.3.4/udp/443/quic-v1")),
            addr_transport_and_port(peer, ma("/ip4/1.2.3.4/tcp/4001")));
}

// Equal tiers are not required: the QUIC pair matches with ports 443 and 9, which are tiers 0 and
// 3. For TCP a different host is fine, but a different port or a private range on one side breaks
// the match.
TEST(AddressClass, Equivalence) {
  struct Case {
    std::string a, b;
    bool equivalent;
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4/tcp/1", true},
      {"/ip4/203.0.113.5/udp/443/quic-v1", "/ip4/198.51.100.9/udp/9/quic-v1", true},
      {"/ip4/203.0.113.5/tcp/443", "/ip4/198.51.100.9/tcp/443", true},
      {"/ip4/203.0.113.5/tcp/443", "/ip4/203.0.113.5/tcp/4001", false},
      {"/ip4/203.0.113.5/tcp/443", "/ip4/203.0.113.5/udp/443/quic-v1", false},
      {"/ip4/203.0.113.5/tcp/443", "/ip4/10.0.0.5/tcp/443", false},  // tier 1 against 7
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addrs_equivalent(ma(c.a), ma(c.b)), c.equivalent) << c.a << " ~ " << c.b;
  }
}

TEST(AddressClass, PeerSuffixAndRelayCuts) {
  const auto r = test_peer(1).to_string();
  const auto t = test_peer(2).to_string();
  struct Case {
    std::string addr;
    // Text before the first /p2p part, or nullopt when no usable transport address is left, as
    // with a bare peer or an IP without a port.
    std::optional<std::string> base;
    // The peer named just before /p2p-circuit, never the target after it; nullopt when the address
    // has no circuit part.
    std::optional<std::string> relay;
  };
  const Case cases[] = {
      {"/ip4/203.0.113.5/tcp/4001/p2p/" + t, "/ip4/203.0.113.5/tcp/4001", std::nullopt},
      {"/p2p/" + t, std::nullopt, std::nullopt},
      {"/dns4/r.example/tcp/443/wss/p2p/" + r + "/p2p-circuit/p2p/" + t,
       "/dns4/r.example/tcp/443/wss", r},
      {"/ip4/203.0.113.5/p2p/" + t, std::nullopt, std::nullopt},
      {"/ip4/203.0.113.5/udp/1/quic-v1/p2p/" + r + "/p2p-circuit", "/ip4/203.0.113.5/udp/1/quic-v1",
       r},
  };
  for (const auto& c : cases) {
    const auto addr = ma(c.addr);
    const auto base = addr_without_peer_suffix(addr);
    // Compared as text, so that an expected nullopt matches only an absent result.
    EXPECT_EQ(base ? std::optional(base->to_string()) : std::nullopt, c.base) << c.addr;
    const auto relay = relay_peer_of_circuit_addr(addr);
    EXPECT_EQ(relay ? std::optional(relay->to_string()) : std::nullopt, c.relay) << c.addr;
  }
}

// The private address comes last by tier although "/ip4/10" sorts before "/ip4/203" as text. The
// two public TCP addresses share a tier and are given in reverse, so only the text comparison can
// put .1 before .9.
TEST(AddressClass, DialOrderIsTierThenText) {
  std::vector<Multiaddr> addrs =
      testing::mas({"/ip4/10.0.0.1/tcp/1", "/ip4/203.0.113.9/tcp/1", "/ip4/203.0.113.1/tcp/1",
                    "/ip4/203.0.113.5/udp/443/quic-v1"});
  sort_by_dial_order(addrs);
  EXPECT_EQ(testing::texts(addrs),
            (std::vector<std::string>{"/ip4/203.0.113.5/udp/443/quic-v1", "/ip4/203.0.113.1/tcp/1",
                                      "/ip4/203.0.113.9/tcp/1", "/ip4/10.0.0.1/tcp/1"}));
}

}  // namespace
}  // namespace halvo::p2p
