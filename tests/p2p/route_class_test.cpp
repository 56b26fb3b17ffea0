// Route classes, the restricted filter and order, the peer suffix and the presence circuit pick.
#include "p2p/base/route_class.h"

#include <gtest/gtest.h>

#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using testing::ma;
using testing::mas;
using testing::test_peer;
using testing::texts;

// The restricted flag moves circuits alone, from class 1 to class 4. Private addresses stay 0,
// quic stays 2 and tcp stays 3.
TEST(RouteClass, ClassesAndPrivateRanges) {
  const auto relay = test_peer(9).to_string();
  struct Case {
    std::string addr;
    bool is_private;
    int unrestricted;
    int restricted;
  };
  // The rows mark the edges: 172.31 is still private and 172.32 is not. Loopback, 100.64 and fe80
  // do not count as private, while 169.254 and fd12 do. The circuit counts as private by its
  // relay's address, yet its class is that of a circuit.
  const Case cases[] = {
      {"/ip4/192.168.1.20/tcp/4001", true, 0, 0},
      {"/ip4/192.168.1.20/tcp/4001/p2p/" + relay + "/p2p-circuit", true, 1, 4},
      {"/ip4/203.0.113.7/udp/4001/quic-v1", false, 2, 2},
      {"/ip4/203.0.113.7/tcp/4001", false, 3, 3},
      {"/dns4/x.example/tcp/443/wss", false, 3, 3},
      {"/ip4/172.31.0.1/tcp/1", true, 0, 0},
      {"/ip4/172.32.0.1/tcp/1", false, 3, 3},
      {"/ip4/127.0.0.1/tcp/1", false, 3, 3},
      {"/ip4/100.64.0.1/tcp/1", false, 3, 3},
      {"/ip6/fe80::1/tcp/1", false, 3, 3},
      {"/ip6/fd12::1/tcp/1", true, 0, 0},
      {"/ip4/169.254.3.3/udp/1/quic-v1", true, 0, 0},
  };
  for (const auto& c : cases) {
    const auto addr = ma(c.addr);
    EXPECT_EQ(multiaddr_has_private_ip(addr), c.is_private) << c.addr;
    EXPECT_EQ(route_class_of(addr, false), c.unrestricted) << c.addr;
    EXPECT_EQ(route_class_of(addr, true), c.restricted) << c.addr;
  }
}

TEST(RouteClass, SortFiltersOrdersAndBindsToTheTarget) {
  const auto target = test_peer(1);
  const auto t = target.to_string();
  const auto r = test_peer(2).to_string();
  // The two tcp addresses come in descending order and the private one comes late, so an output
  // that kept the input order would fail.
  const auto input =
      mas({"/ip4/203.0.113.9/tcp/1", "/ip4/203.0.113.1/tcp/1", "/ip4/203.0.113.7/udp/1/quic-v1",
           "/ip4/10.0.0.2/tcp/1/p2p/" + t, "/ip4/203.0.113.5/tcp/1/p2p/" + r + "/p2p-circuit"});

  EXPECT_EQ(texts(sort_dial_candidates_by_route_class(target, input, false)),
            (std::vector<std::string>{
                "/ip4/10.0.0.2/tcp/1/p2p/" + t,
                "/ip4/203.0.113.5/tcp/1/p2p/" + r + "/p2p-circuit/p2p/" + t,
                "/ip4/203.0.113.7/udp/1/quic-v1/p2p/" + t,
                "/ip4/203.0.113.1/tcp/1/p2p/" + t,
                "/ip4/203.0.113.9/tcp/1/p2p/" + t,
            }));
  // Restricted mode drops the public addresses and the circuit instead of moving them to the end.
  EXPECT_EQ(texts(sort_dial_candidates_by_route_class(target, input, true)),
            (std::vector<std::string>{"/ip4/10.0.0.2/tcp/1/p2p/" + t}));
  // With public addresses only, the restricted result is empty; there is no fallback to the
  // unfiltered list.
  EXPECT_TRUE(
      sort_dial_candidates_by_route_class(target, mas({"/ip4/203.0.113.1/tcp/1"}), true).empty());
}

TEST(RouteClass, DialAddressForPeer) {
  const auto target = test_peer(1);
  const auto t = target.to_string();
  const auto other = test_peer(2).to_string();
  struct Case {
    std::string in, out;
  };
  // Only an ending that already names the target is left alone. Another peer at the end is kept
  // and the target is added after it, which is what makes a circuit address lead through the relay
  // to the target.
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/1/p2p/" + t, "/ip4/1.2.3.4/tcp/1/p2p/" + t},
      {"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4/tcp/1/p2p/" + t},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + other, "/ip4/1.2.3.4/tcp/1/p2p/" + other + "/p2p/" + t},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + other + "/p2p-circuit",
       "/ip4/1.2.3.4/tcp/1/p2p/" + other + "/p2p-circuit/p2p/" + t},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dial_address_for_peer(ma(c.in), target).to_string(), c.out);
  }
}

TEST(RouteClass, ValidCircuitRoutes) {
  const auto peer = test_peer(1);
  const auto p = peer.to_string();
  const auto r = test_peer(2).to_string();
  auto circuit = [&](int octet) {
    return "/ip4/203.0.113." + std::to_string(octet) + "/tcp/1/p2p/" + r + "/p2p-circuit/p2p/" + p;
  };
  // Six routes are given from 9 down to 4. The first four are taken (9, 8, 7, 6) and then sorted,
  // which gives 6 to 9. Sorting before the cut would give 4 to 7.
  const std::vector<std::string> six = {circuit(9), circuit(8), circuit(7),
                                        circuit(6), circuit(5), circuit(4)};
  EXPECT_EQ(valid_circuit_routes(peer, six),
            (std::vector<std::string>{circuit(6), circuit(7), circuit(8), circuit(9)}));

  // Only the first address survives: its repeat is merged, text that does not parse is skipped
  // without an error, and a route must be a circuit whose last peer is the asked one.
  const std::vector<std::string> mixed = {
      circuit(1),
      circuit(1),
      "not an address",
      "/ip4/203.0.113.1/tcp/1/p2p/" + p,                   // not a circuit
      "/ip4/203.0.113.1/tcp/1/p2p/" + r + "/p2p-circuit",  // names the relay last
      "/ip4/203.0.113.2/tcp/1/p2p/" + r + "/p2p-circuit/p2p/" + r,
  };
  EXPECT_EQ(valid_circuit_routes(peer, mixed), (std::vector<std::string>{circuit(1)}));
}

}  // namespace
}  // namespace halvo::p2p
