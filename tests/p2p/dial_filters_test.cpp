// Dialability, the circuit and address bounds, the merge of known addresses and the promotion.
#include "p2p/base/dial_filters.h"

#include <gtest/gtest.h>

#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using storage::ConnectPolicy;
using testing::ma;
using testing::mas;
using testing::test_peer;
using testing::texts;

TEST(DialFilters, Dialability) {
  const auto r = test_peer(1).to_string();
  struct Case {
    std::string addr;
    bool dialable;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", false},
      {"/ip4/127.9.9.9/udp/1/quic-v1", false},
      {"/ip6/::1/tcp/1", false},
      {"/ip6/::/tcp/1", false},
      {"/ip6/fe80::1/udp/4001/quic-v1", false},
      {"/ip4/0.0.0.0/tcp/1", false},
      {"/ip4/169.254.1.1/tcp/1", false},
      {"/ip4/203.0.113.7", false},  // no transport
      {"/dns4/relay.example.org/tcp/443/wss", true},
      {"/ip4/192.168.1.2/tcp/1", true},
      {"/ip4/203.0.113.7/udp/9", true},
      {"/p2p/" + r + "/p2p-circuit", true},
      {"/ip4/127.0.0.1/tcp/1/p2p/" + r + "/p2p-circuit", false},  // loopback relay base
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dialable_addr(ma(c.addr)), c.dialable) << c.addr;
  }
}

// The destination is the same for every circuit. Tests can thus vary the relay and its base
// independently and know which limit they hit.
std::string circuit(const std::string& base, int relay) {
  return base + "/p2p/" + test_peer(relay).to_string() + "/p2p-circuit/p2p/" +
         test_peer(100).to_string();
}

TEST(DialFilters, CircuitsPerRelayAndKind) {
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const auto quic = circuit("/ip4/203.0.113.1/udp/443/quic-v1", 1);
  const auto wss = circuit("/ip4/203.0.113.1/tcp/443/tls/ws", 1);
  const auto tcp = circuit("/ip4/203.0.113.1/tcp/4001", 1);
  const auto tcp443 = circuit("/ip4/203.0.113.1/tcp/443", 1);
  const auto direct = "/ip4/203.0.113.50/tcp/1";
  // Each circuit has its own relay, so the limit per relay cannot apply and only the total of six
  // cuts the list.
  std::vector<std::string> seven;
  for (int i = 1; i <= 7; ++i) {
    seven.push_back(circuit("/ip4/203.0.113." + std::to_string(i) + "/tcp/1", i));
  }
  // In the first row TCP is the third kind over relay 1 and falls out, while the direct address is
  // not counted. In the second row both circuits are TCP, and port 443 wins over 4001 although it
  // comes later.
  const Case cases[] = {
      {"two kinds per relay", {quic, wss, tcp, direct}, {quic, wss, direct}},
      {"best base of one kind", {tcp, tcp443}, {tcp443}},
      {"six circuits", seven, {seven.begin(), seven.begin() + 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(limit_dial_candidates(mas(c.in), ConnectPolicy::Standard)), c.out) << c.name;
  }
}

TEST(DialFilters, OverallCapOutsideLanOnly) {
  std::vector<std::string> privates;
  for (int i = 1; i <= 5; ++i) {
    privates.push_back("/ip4/192.168.1." + std::to_string(i) + "/tcp/1");
  }
  // The fifth private address is dropped here, but "LAN only" keeps all five: there these
  // addresses are the whole list.
  EXPECT_EQ(texts(limit_dial_candidates(mas(privates), ConnectPolicy::Standard)),
            std::vector<std::string>(privates.begin(), privates.begin() + 4));
  EXPECT_EQ(texts(limit_dial_candidates(mas(privates), ConnectPolicy::LanOnly)), privates);

  std::vector<std::string> many;
  for (int i = 1; i <= 20; ++i) {
    many.push_back("/ip4/203.0.113." + std::to_string(i) + "/tcp/1");
  }
  const auto c1 = circuit("/ip4/198.51.100.1/tcp/1", 1);
  const auto c2 = circuit("/ip4/198.51.100.2/tcp/1", 2);
  many.push_back(c1);
  many.push_back(c2);
  // The overall cap is 12. The two circuits at the end of the input keep their places, so 12 - 2 =
  // 10 direct addresses remain of the 20.
  auto expected = std::vector<std::string>(many.begin(), many.begin() + 10);
  expected.push_back(c1);
  expected.push_back(c2);
  EXPECT_EQ(texts(limit_dial_candidates(mas(many), ConnectPolicy::DegradedNoUplink)), expected);
  // Under "LAN only" this function returns all 20 + 2 addresses, public ones included. It bounds
  // the list and does not apply the policy's address filter.
  EXPECT_EQ(limit_dial_candidates(mas(many), ConnectPolicy::LanOnly).size(), 22U);

  // Shared (100.64/10) and link-local IPv6 space count towards the four local addresses.
  const std::vector<std::string> local = {"/ip4/100.64.0.1/tcp/1", "/ip6/fe80::1/tcp/1",
                                          "/ip4/10.0.0.1/tcp/1",   "/ip6/fd00::1/tcp/1",
                                          "/ip4/172.16.0.1/tcp/1", "/ip4/203.0.113.1/tcp/1"};
  // `local[4]` is the fifth local address and is skipped. The scan goes on, so the public address
  // after it is kept.
  EXPECT_EQ(texts(limit_dial_candidates(mas(local), ConnectPolicy::Standard)),
            (std::vector<std::string>{local[0], local[1], local[2], local[3], local[5]}));
}

TEST(DialFilters, UniqueDialableAddrsAndPromotion) {
  AddrSet known{8};
  for (const char* t :
       {"/ip4/203.0.113.1/tcp/1", "/ip4/127.0.0.1/tcp/1", "/ip4/203.0.113.2/tcp/1"}) {
    known.insert(ma(t));
  }
  const auto merged =
      unique_dialable_addrs(&known, mas({"/ip4/203.0.113.1/tcp/1", "/ip4/203.0.113.1/tcp/1"}));
  ASSERT_EQ(merged.size(), 3U);  // the repeat in the list stays, loopback is not added
  EXPECT_EQ(merged[2].to_string(), "/ip4/203.0.113.2/tcp/1");
  // A null set stands for a peer with no known addresses.
  EXPECT_EQ(unique_dialable_addrs(nullptr, mas({"/ip4/1.2.3.4/tcp/1"})).size(), 1U);

  const auto list = mas({"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/1", "/ip4/3.3.3.3/tcp/1"});
  // The chosen address moves and the others keep their relative order.
  EXPECT_EQ(
      texts(promote_to_front(list, ma("/ip4/3.3.3.3/tcp/1"))),
      (std::vector<std::string>{"/ip4/3.3.3.3/tcp/1", "/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/1"}));
  EXPECT_EQ(promote_to_front(list, ma("/ip4/1.1.1.1/tcp/1")), list);
  // An address that is not in the list is not inserted: promotion reorders candidates and never
  // adds one.
  EXPECT_EQ(promote_to_front(list, ma("/ip4/9.9.9.9/tcp/1")), list);
  EXPECT_EQ(promote_to_front(list, std::nullopt), list);
}

}  // namespace
}  // namespace halvo::p2p
