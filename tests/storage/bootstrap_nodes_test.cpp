// Bootstrap-node rows: adding and merging user nodes, blocking, listing, catalogue sources,
// access-bundle imports, the JSON writers and the trust order.
#include "storage/bootstrap_nodes.h"

#include <gtest/gtest.h>

#include "conversation_fixture.h"
#include "core/time.h"
#include "outbox_fixture.h"

namespace halvo::storage {
namespace {

using testing::test_peer_id;

class BootstrapNodesTest : public testing::ConversationDb {
 protected:
  BootstrapNodesTest() { exec("DELETE FROM bootstrap_nodes"); }  // no built-in seeds here
  std::string count() { return scalar("SELECT COUNT(*) FROM bootstrap_nodes"); }
};

TEST_F(BootstrapNodesTest, AddMergeAndRefuse) {
  const auto peer = test_peer_id(1);
  const auto a = "/ip4/198.51.100.1/tcp/4001/p2p/" + peer;
  const auto b = "/dns4/node.example/tcp/443/wss/p2p/" + peer;
  auto first = upsert_user_bootstrap_node(storage_, a, "user_added", clock_);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_EQ(first->peer_id, peer);
  EXPECT_EQ(first->source, "user_added");
  EXPECT_EQ(first->multiaddrs, std::vector<std::string>{a});
  tick();
  ASSERT_TRUE(upsert_user_bootstrap_node(storage_, a, "user_added", clock_));
  auto merged = upsert_user_bootstrap_node(storage_, b, "private_bridge", clock_);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->id, first->id);
  EXPECT_EQ(merged->multiaddrs, (std::vector<std::string>{a, b}));
  EXPECT_EQ(merged->trust_level, "private_bridge");
  EXPECT_EQ(count(), "1");

  // A relayed address names its target; the relay's id is not the node.
  const auto target = test_peer_id(3);
  auto relayed = upsert_user_bootstrap_node(
      storage_, "/ip4/198.51.100.2/tcp/1/p2p/" + test_peer_id(2) + "/p2p-circuit/p2p/" + target,
      "user_added", clock_);
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->peer_id, target);

  const std::pair<std::string, std::string> refusals[] = {
      {"/ip4/198.51.100.1/tcp/4001", "user_added"},
      {"/ip4/198.51.100.1/udp/4001/quic-v1/p2p/" + peer, "user_added"},
      {"not an address", "user_added"},
      {a, "blocked"},
      {a, "User_Added"},
      {a, ""},
  };
  for (const auto& [address, level] : refusals) {
    auto refused = upsert_user_bootstrap_node(storage_, address, level, clock_);
    ASSERT_FALSE(refused) << address << " " << level;
    EXPECT_EQ(refused.error().kind(), core::AppErrorKind::InvalidBootstrapNodeAddress);
  }
  EXPECT_EQ(count(), "2");
}

TEST_F(BootstrapNodesTest, BlockedNodeStaysBlockedWhenItsAddressIsAddedAgain) {
  const auto address = "/ip4/198.51.100.1/tcp/4001/p2p/" + test_peer_id(1);
  auto node = upsert_user_bootstrap_node(storage_, address, "user_added", clock_);
  ASSERT_TRUE(node.has_value());
  tick();
  ASSERT_TRUE(update_bootstrap_node_blocked(storage_, node->id, clock_).has_value());
  const auto blocked_at = core::format_rfc3339(clock_.wall_now());
  tick();
  auto again = upsert_user_bootstrap_node(storage_, address, "user_added", clock_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->trust_level, "blocked");
  EXPECT_EQ(again->blocked_at, blocked_at);
  EXPECT_EQ(update_bootstrap_node_blocked(storage_, "missing", clock_).error().kind(),
            core::AppErrorKind::InvalidBootstrapNodeAddress);
}

TEST_F(BootstrapNodesTest, ListingCatalogueSourcesAndImports) {
  exec(
      "INSERT INTO bootstrap_nodes(id, peer_id, node_name, multiaddrs_json, trust_level, "
      "source, descriptor_json, created_at, updated_at) VALUES "
      "('n1', 'p1', 'Name', 'not json', 'official', 'catalog', '{bad', 'a', '2026-01-02'),"
      "('n2', 'p2', NULL, '[\"/ip4/1.2.3.4/tcp/1\"]', 'user_added', 'user_added', NULL, 'a', "
      "'2026-01-03')");
  auto nodes = select_bootstrap_nodes(storage_);
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 2U);
  EXPECT_EQ((*nodes)[0].id, "n2");
  EXPECT_TRUE((*nodes)[1].multiaddrs.empty());
  EXPECT_TRUE((*nodes)[1].capabilities.empty());
  EXPECT_EQ((*nodes)[1].public_meta, std::nullopt);
  exec("UPDATE bootstrap_nodes SET created_at = X'00' WHERE id = 'n1'");
  EXPECT_FALSE(select_bootstrap_nodes(storage_));  // a mistyped required column ends the listing

  ASSERT_TRUE(insert_catalog_source(storage_, "peer-x", 7, 2, clock_).has_value());
  EXPECT_EQ(scalar("SELECT source_peer_id || ',' || accepted_count || ',' || rejected_count || "
                   "',' || received_at FROM bootstrap_catalog_sources"),
            "peer-x,7,2," + core::format_rfc3339(clock_.wall_now()));

  exec(
      "INSERT INTO access_bundle_imports(id, imported_at, bundle_expires_at, network_id, "
      "status, bridges_accepted, bridges_rejected, catalog_accepted, catalog_rejected) VALUES "
      "('i1', '2026-01-01', '2027', 'halvo-main', 'ok', 1, 0, NULL, NULL), "
      "('i2', '2026-02-01', '2027', 'halvo-main', 'ok', 2, 1, 5, 0)");
  auto imports = list_access_bundle_imports(storage_);
  ASSERT_TRUE(imports.has_value());
  ASSERT_EQ(imports->size(), 2U);
  EXPECT_EQ((*imports)[0].id, "i2");
  EXPECT_EQ((*imports)[1].serialize(),
            R"({"id":"i1","imported_at":"2026-01-01","bundle_expires_at":"2027",)"
            R"("network_id":"halvo-main","issuer_fingerprint":null,"local_comment":null,)"
            R"("status":"ok","bridges_accepted":1,"bridges_rejected":0,"catalog_accepted":null,)"
            R"("catalog_rejected":null})");
}

TEST(BootstrapJson, WritersKeepEveryMemberInOrder) {
  BootstrapNodeView view;
  view.id = "n";
  view.peer_id = "p";
  view.trust_level = "user_added";
  view.source = "user_added";
  view.created_at = "c";
  view.updated_at = "u";
  EXPECT_EQ(view.serialize(),
            R"({"id":"n","peer_id":"p","node_name":null,"public_meta":null,)"
            R"("passport_reference":null,"multiaddrs":[],"capabilities":[],)"
            R"("mailbox_message_ttl_seconds":null,"turn_endpoints":[],"trust_level":"user_added",)"
            R"("source":"user_added","last_seen_at":null,"expires_at":null,"success_count":0,)"
            R"("failure_count":0,"blocked_at":null,"created_at":"c","updated_at":"u"})");
  view.public_meta = PublicNodeMeta{"a", "b", "c", std::nullopt, std::nullopt, std::nullopt};
  view.turn_endpoints = {TurnEndpoint{{"turn:x"}, 7}};
  EXPECT_NE(view.serialize().find(R"("public_meta":{"name":"a","title":"b","info":"c",)"
                                  R"("url":null,"order":null,"cluster":null})"),
            std::string::npos);
  EXPECT_NE(view.serialize().find(R"("turn_endpoints":[{"urls":["turn:x"],"priority":7}])"),
            std::string::npos);
  EXPECT_EQ(serialize_pretty(TurnEndpoint{{}, std::nullopt}),
            "{\n  \"urls\": [],\n  \"priority\": null\n}");
}

TEST(BootstrapTrustOrder, RanksThenNameIdAndPeer) {
  struct Case {
    const char* level;
    int rank;
  };
  const Case ranks[] = {
      {"private_bridge", 0}, {"user_added", 1},    {"learned_from_verified_contact", 2},
      {"official", 3},       {"official_seed", 3}, {"official_updated", 3},
      {"Official", 4},       {"user-added", 4},    {"", 4}};
  for (const auto& c : ranks) {
    EXPECT_EQ(bootstrap_trust_rank(c.level), c.rank) << c.level;
  }
  auto make = [](std::string level, std::optional<std::string> name, std::string id) {
    BootstrapNodeView v;
    v.trust_level = std::move(level);
    v.node_name = std::move(name);
    v.id = std::move(id);
    v.peer_id = "p";
    return v;
  };
  std::vector<BootstrapNodeView> views = {
      make("weird", std::nullopt, "1"), make("official_seed", "b", "2"),
      make("official", "a", "3"),       make("official_updated", std::nullopt, "4"),
      make("user_added", "z", "5"),     make("private_bridge", "z", "6"),
      make("official", "ab", "7"),      make("official", "a", "0"),
  };
  sort_bootstrap_views(views);
  std::vector<std::string> ids;
  for (const auto& v : views) {
    ids.push_back(v.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"6", "5", "4", "0", "3", "7", "2", "1"}));
  EXPECT_FALSE(bootstrap_view_precedes(views[0], views[0]));
}

}  // namespace
}  // namespace halvo::storage
