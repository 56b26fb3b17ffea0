// Helper roles go only to stored nodes of a dialable trust level: a node learned from an
// unverified peer or the local network is not a bootstrap uplink, dial target, relay or mailbox.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "p2p/federation/catalog_exchange.h"
#include "p2p/node/bootstrap_addrs.h"
#include "p2p/node/swarm_task.h"
#include "storage/db.h"

namespace halvo::p2p {
namespace {

using testing::test_peer;

class HelperTrustTest : public testing::ProfileStore {};

TEST_F(HelperTrustTest, OnlyDialableTrustLevelsServe) {
  const std::pair<int, std::string> rows[] = {{1, "user_added"},
                                              {2, "learned_from_unverified_peer"},
                                              {3, "local_mdns_learned"},
                                              {4, "learned_from_verified_contact"},
                                              {5, "private_bridge"}};
  for (const auto& [n, trust] : rows) {
    const auto peer = test_peer(n);
    add_bootstrap("b" + std::to_string(n), peer,
                  {"/ip4/203.0.113." + std::to_string(n) + "/tcp/4001/p2p/" + peer.to_string()},
                  R"({"record_type":"halvo_bootstrap_node","record_version":1,"peer_id":")" +
                      peer.to_string() +
                      R"(","multiaddrs":[],"capabilities":["store_and_forward"],)"
                      R"("created_at":"c","expires_at":"e"})");
    exec("UPDATE bootstrap_nodes SET trust_level = '" + trust + "' WHERE id = 'b" +
         std::to_string(n) + "'");
  }
  const std::vector<PeerId> serving = {test_peer(1), test_peer(4), test_peer(5)};

  auto db = storage::open_db(dir_);
  ASSERT_TRUE(db);
  auto usable = usable_bootstrap_nodes(*db, clock_);
  ASSERT_TRUE(usable);
  std::vector<PeerId> listed;
  for (const auto& node : *usable) {
    listed.push_back(*PeerId::parse(node.peer_id));
  }
  auto sorted = [](std::vector<PeerId> v) {
    std::sort(v.begin(), v.end(),
              [](const auto& a, const auto& b) { return a.to_string() < b.to_string(); });
    return v;
  };
  EXPECT_EQ(sorted(listed), sorted(serving));
  EXPECT_EQ(sorted(load_bootstrap_peers(dir_, clock_)), sorted(serving));

  auto [helpers, mailboxes] = load_helper_peer_sets(dir_, clock_);
  EXPECT_EQ(sorted(helpers), sorted(serving));
  EXPECT_EQ(sorted(mailboxes), sorted(serving));

  for (const auto& target : list_bootstrap_dial_targets(dir_, std::nullopt, clock_)) {
    EXPECT_NE(target.peer, test_peer(2));
    EXPECT_NE(target.peer, test_peer(3));
  }
  EXPECT_TRUE(bootstrap_relay_circuit_addrs(dir_, test_peer(2), test_peer(9), clock_).empty());
  EXPECT_FALSE(bootstrap_relay_circuit_addrs(dir_, test_peer(1), test_peer(9), clock_).empty());
}

}  // namespace
}  // namespace halvo::p2p
