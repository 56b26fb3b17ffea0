// The public routes of a contact.
#include "p2p/base/address_filters.h"

#include <gtest/gtest.h>

#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using testing::ma;
using testing::test_peer;

// Checks both the yes-or-no test for one address and the filter over a list, which also takes a
// limit.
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
  // Two private addresses and a text that is no address leave an empty list, not an error.
  const std::vector<std::string> lan = {"/ip4/192.168.1.1/tcp/1", "/ip4/192.168.1.2/tcp/1", "x"};
  EXPECT_TRUE(public_route_texts(lan, 6).empty());
}

}  // namespace
}  // namespace halvo::p2p
