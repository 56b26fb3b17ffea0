// The primary listen address, the offered relay circuit and the public routes of a contact.
#include "p2p/node/address_filters.h"

#include <gtest/gtest.h>

#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using testing::ma;
using testing::test_peer;

TEST(AddressFilters, LocalListenAddresses) {
  struct Case {
    std::string text;
    bool local;
  };
  const Case cases[] = {
      {"/ip4/0.0.0.0/tcp/4001", true},
      {"/ip4/127.0.0.1/tcp/4001", true},
      {"/ip6/::/tcp/4001", true},
      {"/ip6/::1/tcp/4001", true},
      {"/ip6/::1", false},  // the slash after the host is part of the test
      {"/ip6/fe80::1/tcp/4001", true},
      {"/ip6/fe81::1/tcp/4001", false},
      {"/ip4/192.168.1.5/tcp/4001", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_listen_addr(c.text), c.local) << c.text;
  }
}

TEST(AddressFilters, InviteClassesAndThePrimaryListenAddress) {
  const auto r = test_peer(1).to_string();
  struct Case {
    std::string text;
    int cls;
  };
  const Case cases[] = {
      {"/ip4/192.168.1.5/tcp/4001", 0},
      {"/ip6/fd00::5/tcp/4001", 0},
      {"/ip4/169.254.1.1/tcp/4001", 1},
      {"/dns4/x.example/tcp/443/wss", 1},
      {"/ip4/203.0.113.7/udp/4001/quic-v1", 2},
      {"junk", 3},
      {"/ip4/192.168.1.5/tcp/1/p2p/" + r + "/p2p-circuit", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invite_addr_class(c.text), c.cls) << c.text;
  }
  const std::vector<std::string> local = {"/ip4/0.0.0.0/tcp/4001", "/ip4/127.0.0.1/tcp/4001"};
  EXPECT_EQ(pick_primary_listen_addr(local), std::nullopt);
  const std::vector<std::string> mixed = {"/ip4/203.0.113.7/udp/4001/quic-v1",
                                          "/ip4/203.0.113.7/tcp/4001", "/ip4/192.168.1.5/tcp/4001",
                                          "/ip4/127.0.0.1/tcp/4001"};
  EXPECT_EQ(pick_primary_listen_addr(mixed), "/ip4/192.168.1.5/tcp/4001");
  EXPECT_EQ(pick_primary_listen_addr(std::span(mixed).first(2)), "/ip4/203.0.113.7/tcp/4001");
}

storage::BootstrapNodeView row(const std::string& peer, const std::string& source,
                               std::optional<std::string> last_seen = std::nullopt) {
  storage::BootstrapNodeView view;
  view.peer_id = peer;
  view.source = source;
  view.last_seen_at = std::move(last_seen);
  return view;
}

TEST(AddressFilters, RelayCircuitRoute) {
  const auto me = test_peer(9).to_string();
  const auto a = test_peer(1).to_string();
  const auto b = test_peer(2).to_string();
  auto via = [&](const std::string& relay, const std::string& base) {
    return base + "/p2p/" + relay + "/p2p-circuit/p2p/" + me;
  };
  const std::vector<std::string> candidates = {via(a, "/ip4/203.0.113.1/tcp/4001"),
                                               via(b, "/ip4/203.0.113.2/tcp/4001")};
  std::unordered_map<std::string, storage::BootstrapNodeView> nodes = {{a, row(a, "official")},
                                                                       {b, row(b, "user_added")}};

  // Reservation rank decides first, whatever the records say.
  auto best = pick_relay_circuit_route(candidates, {{a, 0}, {b, 1}}, nodes);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->relay_peer_id, a);
  // With equal reservation ranks a user-added relay beats an official one.
  best = pick_relay_circuit_route(candidates, {{a, 1}, {b, 1}}, nodes);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->addr, candidates[1]);
  // A blocked record counts as unknown.
  nodes[b].blocked_at = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(pick_relay_circuit_route(candidates, {}, nodes)->relay_peer_id, a);
  // The most recently seen relay comes first among equal sources.
  nodes = {{a, row(a, "official", "2026-01-01T00:00:00+00:00")},
           {b, row(b, "official", "2026-02-01T00:00:00+00:00")}};
  EXPECT_EQ(pick_relay_circuit_route(candidates, {}, nodes)->relay_peer_id, b);

  // Without "/tcp/" (a QUIC relay) or without a relay, nothing is offered.
  const std::vector<std::string> unusable = {via(a, "/ip4/203.0.113.1/udp/1/quic-v1"),
                                             "/ip4/203.0.113.1/tcp/1/p2p/" + me};
  EXPECT_EQ(pick_relay_circuit_route(unusable, {}, nodes), std::nullopt);
}

TEST(AddressFilters, PublicRoutes) {
  const auto r = test_peer(1).to_string();
  struct Case {
    std::string addr;
    bool is_public;
  };
  const Case cases[] = {
      {"/ip4/203.0.113.7/tcp/1", true},
      {"/dns4/x.example/tcp/443/wss", true},
      {"/ip4/192.168.1.5/tcp/1/p2p/" + r + "/p2p-circuit", false},
      {"/ip4/203.0.113.7/tcp/1/p2p/" + r + "/p2p-circuit", true},
      {"/p2p/" + r + "/p2p-circuit", true},
      {"/ip4/127.0.0.1/tcp/1", false},
      {"/ip6/fe80::1/tcp/1", false},
      {"/ip6/2001:db8::1/tcp/1", true},
      {"/dnsaddr/x.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_public_addr(ma(c.addr)), c.is_public) << c.addr;
  }
  std::vector<std::string> eight;
  for (int i = 1; i <= 8; ++i) {
    eight.push_back("/ip4/203.0.113." + std::to_string(i) + "/tcp/1");
  }
  EXPECT_EQ(public_route_texts(eight, 6),
            std::vector<std::string>(eight.begin(), eight.begin() + 6));
  const std::vector<std::string> lan = {"/ip4/192.168.1.1/tcp/1", "/ip4/192.168.1.2/tcp/1", "x"};
  EXPECT_TRUE(public_route_texts(lan, 6).empty());
}

}  // namespace
}  // namespace halvo::p2p
