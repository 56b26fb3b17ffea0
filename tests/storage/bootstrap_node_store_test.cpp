// Helper-node rows: the catalogue-record merge with its trust order, private bridges, the usable
// and helper lists, dial counters, counts by trust level, the last successful node, and the
// descriptor members shown in listings.
#include "storage/bootstrap_node_store.h"

#include <gtest/gtest.h>

#include "conversation_fixture.h"
#include "core/time.h"
#include "outbox_fixture.h"
#include "storage/bootstrap_descriptor.h"

namespace halvo::storage {
namespace {

using testing::test_peer_id;
using Kind = BootstrapUpsertOutcome::Kind;

class BootstrapNodeStoreTest : public testing::ConversationDb {
 protected:
  BootstrapNodeStoreTest() { exec("DELETE FROM bootstrap_nodes"); }

  static std::string addr(const std::string& peer, int port) {
    return "/ip4/198.51.100.1/tcp/" + std::to_string(port) + "/p2p/" + peer;
  }
  static records::BootstrapNodeRecord record(const std::string& peer, int first_port, int count,
                                             bool is_signed = false) {
    records::BootstrapNodeRecord r;
    r.record_type = "halvo_bootstrap_node";
    r.record_version = 1;
    r.peer_id = peer;
    for (int i = 0; i < count; ++i) {
      r.multiaddrs.push_back(addr(peer, first_port + i));
    }
    r.created_at = "2026-03-01T00:00:00Z";
    r.expires_at = "2026-04-01T00:00:00Z";
    if (is_signed) {
      r.signature = "c2ln";
    }
    return r;
  }
  void insert_row(const std::string& id, const std::string& peer, const std::string& trust,
                  const records::BootstrapNodeRecord& descriptor, bool blocked = false) {
    exec(
        "INSERT INTO bootstrap_nodes(id, peer_id, multiaddrs_json, trust_level, source, "
        "descriptor_json, signature, created_at, updated_at, last_seen_at, blocked_at) VALUES ('" +
        id + "', '" + peer + "', '" + codec::to_json(descriptor.multiaddrs) + "', '" + trust +
        "', 'seed', '" + descriptor.serialize() + "', " +
        (descriptor.signature ? "'" + *descriptor.signature + "'" : "NULL") +
        ", 'old', 'old', 'old', " + (blocked ? "'2026-01-01T00:00:00Z'" : "NULL") + ")");
  }
  std::string column(const std::string& col, const std::string& id = "n1") {
    return scalar("SELECT " + col + " FROM bootstrap_nodes WHERE id = '" + id + "'");
  }
};

struct MergeRow {
  std::string name;
  std::optional<std::string> stored_trust = std::nullopt;  // no row for the peer
  int stored_addrs = 1;
  bool stored_signed = false;
  bool stored_blocked = false;
  std::string incoming_trust;
  int incoming_first_port = 1;  // ports 1..stored_addrs are the stored ones
  int incoming_addrs = 1;
  bool incoming_signed = false;
  std::int64_t learned_count = 0;
  BootstrapUpsertOutcome expected;
  int addrs_after = 1;
  bool descriptor_replaced = false;
  bool last_seen_refreshed = true;
};

class CatalogueMergeRows : public BootstrapNodeStoreTest,
                           public ::testing::WithParamInterface<MergeRow> {};

const std::string kVerified = "learned_from_verified_contact";
const std::string kUnverified = "learned_from_unverified_peer";

TEST_P(CatalogueMergeRows, OutcomeAndRow) {
  const auto& c = GetParam();
  const auto peer = test_peer_id(1);
  const auto stored = record(peer, 1, c.stored_addrs, c.stored_signed);
  if (c.stored_trust) {
    insert_row("n1", peer, *c.stored_trust, stored, c.stored_blocked);
  }
  auto incoming = record(peer, c.incoming_first_port, c.incoming_addrs, c.incoming_signed);
  incoming.expires_at = "2026-05-01T00:00:00Z";  // tells the incoming descriptor apart
  auto outcome = upsert_bootstrap_node(storage_, incoming, "peer:x", std::string("x"),
                                       c.incoming_trust, c.learned_count, clock_);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(*outcome, c.expected);
  const auto count = scalar("SELECT COUNT(*) FROM bootstrap_nodes");
  if (!c.stored_trust) {
    EXPECT_EQ(count, c.expected.kind == Kind::Inserted ? "1" : "0");
    if (c.expected.kind == Kind::Inserted) {
      EXPECT_EQ(scalar("SELECT trust_level || '|' || source || '|' || source_peer_id || '|' || "
                       "descriptor_json FROM bootstrap_nodes"),
                c.incoming_trust + "|peer:x|x|" + incoming.serialize());
    }
    return;
  }
  EXPECT_EQ(count, "1");
  EXPECT_EQ(column("trust_level"), *c.stored_trust);  // never changed by a merge
  EXPECT_EQ(column("source"), "seed");
  EXPECT_EQ(column("json_array_length(multiaddrs_json)"), std::to_string(c.addrs_after));
  EXPECT_EQ(column("descriptor_json"),
            c.descriptor_replaced ? incoming.serialize() : stored.serialize());
  EXPECT_EQ(column("expires_at"), c.descriptor_replaced ? "2026-05-01T00:00:00Z" : "<null>");
  const auto now = core::format_rfc3339(clock_.wall_now());
  EXPECT_EQ(column("last_seen_at"), c.last_seen_refreshed ? now : "old");
}

INSTANTIATE_TEST_SUITE_P(Rows, CatalogueMergeRows,
                         ::testing::Values(MergeRow{.name = "new_peer_under_cap",
                                                    .incoming_trust = kUnverified,
                                                    .learned_count = 199,
                                                    .expected = {Kind::Inserted, ""}},
                                           MergeRow{.name = "new_peer_cap_reached",
                                                    .incoming_trust = kUnverified,
                                                    .learned_count = 200,
                                                    .expected = {Kind::Rejected, "learned_full"}},
                                           MergeRow{.name = "new_official_ignores_cap",
                                                    .incoming_trust = "official",
                                                    .learned_count = 500,
                                                    .expected = {Kind::Inserted, ""}},
                                           MergeRow{.name = "blocked_row_untouched",
                                                    .stored_trust = "user_added",
                                                    .stored_blocked = true,
                                                    .incoming_trust = "user_added",
                                                    .incoming_first_port = 5,
                                                    .expected = {Kind::Rejected, "blocked"},
                                                    .last_seen_refreshed = false},
                                           MergeRow{.name = "seven_plus_three_gives_eight",
                                                    .stored_trust = kUnverified,
                                                    .stored_addrs = 7,
                                                    .incoming_trust = kUnverified,
                                                    .incoming_first_port = 8,
                                                    .incoming_addrs = 3,
                                                    .expected = {Kind::Updated, ""},
                                                    .addrs_after = 8,
                                                    .descriptor_replaced = true},
                                           MergeRow{.name = "same_addresses_refresh_descriptor",
                                                    .stored_trust = kUnverified,
                                                    .incoming_trust = kUnverified,
                                                    .expected = {Kind::Rejected, "already_known"},
                                                    .descriptor_replaced = true},
                                           MergeRow{.name = "signed_descriptor_kept_for_unsigned",
                                                    .stored_trust = kUnverified,
                                                    .stored_signed = true,
                                                    .incoming_trust = kUnverified,
                                                    .incoming_first_port = 2,
                                                    .expected = {Kind::Updated, ""},
                                                    .addrs_after = 2},
                                           MergeRow{.name = "signed_replaces_signed",
                                                    .stored_trust = kUnverified,
                                                    .stored_signed = true,
                                                    .incoming_trust = kUnverified,
                                                    .incoming_signed = true,
                                                    .expected = {Kind::Rejected, "already_known"},
                                                    .descriptor_replaced = true},
                                           MergeRow{.name = "peer_record_never_edits_official_row",
                                                    .stored_trust = "official_seed",
                                                    .incoming_trust = kUnverified,
                                                    .incoming_first_port = 2,
                                                    .incoming_addrs = 2,
                                                    .expected = {Kind::Rejected, "already_known"}},
                                           MergeRow{.name = "verified_contact_never_edits_user_row",
                                                    .stored_trust = "user_added",
                                                    .incoming_trust = kVerified,
                                                    .incoming_first_port = 2,
                                                    .expected = {Kind::Rejected, "already_known"}},
                                           MergeRow{.name = "mdns_never_edits_peer_row",
                                                    .stored_trust = kUnverified,
                                                    .incoming_trust = "local_mdns_learned",
                                                    .incoming_first_port = 2,
                                                    .expected = {Kind::Rejected, "already_known"}},
                                           MergeRow{.name = "verified_contact_edits_unverified_row",
                                                    .stored_trust = kUnverified,
                                                    .incoming_trust = kVerified,
                                                    .incoming_first_port = 2,
                                                    .expected = {Kind::Updated, ""},
                                                    .addrs_after = 2,
                                                    .descriptor_replaced = true}),
                         [](const auto& row) { return row.param.name; });

TEST_F(BootstrapNodeStoreTest, LowerTrustSightingLeavesUpdatedAtAlone) {
  const auto peer = test_peer_id(1);
  insert_row("n1", peer, "official", record(peer, 1, 1));
  ASSERT_TRUE(upsert_bootstrap_node(storage_, record(peer, 2, 1), "node:x", std::nullopt,
                                    kUnverified, 0, clock_));
  EXPECT_EQ(column("updated_at"), "old");
}

struct BridgeRow {
  std::string name;
  std::optional<std::string> stored_trust;
  int new_addrs;
  std::int64_t bridge_count;
  BootstrapUpsertOutcome expected;
  std::string trust_after;
  std::string source_after;
};

class PrivateBridgeRows : public BootstrapNodeStoreTest,
                          public ::testing::WithParamInterface<BridgeRow> {};

TEST_P(PrivateBridgeRows, OutcomeAndRow) {
  const auto& c = GetParam();
  const auto peer = test_peer_id(2);
  if (c.stored_trust) {
    insert_row("n1", peer, *c.stored_trust, record(peer, 1, 1));
  }
  std::vector<std::string> addrs{addr(peer, 1)};
  for (int i = 0; i < c.new_addrs; ++i) {
    addrs.push_back(addr(peer, 10 + i));
  }
  auto outcome =
      upsert_private_bridge_node(storage_, peer, std::string("B"), addrs, "2026-09-01T00:00:00Z",
                                 "access_bundle:i1", c.bridge_count, std::nullopt, clock_);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(*outcome, c.expected);
  if (c.expected.reason == "private_bridge_full") {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bootstrap_nodes"), "0");
    return;
  }
  EXPECT_EQ(scalar("SELECT trust_level || '|' || source || '|' || expires_at FROM "
                   "bootstrap_nodes"),
            c.trust_after + "|" + c.source_after + "|2026-09-01T00:00:00Z");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PrivateBridgeRows,
    ::testing::Values(
        BridgeRow{"new_48th",
                  std::nullopt,
                  0,
                  47,
                  {Kind::Inserted, ""},
                  "private_bridge",
                  "access_bundle:i1"},
        BridgeRow{"new_49th", std::nullopt, 0, 48, {Kind::Rejected, "private_bridge_full"}, "", ""},
        BridgeRow{"mdns_row_promoted",
                  "local_mdns_learned",
                  0,
                  0,
                  {Kind::Updated, ""},
                  "private_bridge",
                  "access_bundle:i1"},
        BridgeRow{"user_row_only_expiry",
                  "user_added",
                  0,
                  0,
                  {Kind::Rejected, "already_known"},
                  "user_added",
                  "seed"},
        BridgeRow{"official_row_gains_address",
                  "official",
                  1,
                  0,
                  {Kind::Updated, ""},
                  "official",
                  "seed"}),
    [](const auto& row) { return row.param.name; });

TEST_F(BootstrapNodeStoreTest, UsableList) {
  auto rec = [&](int n) { return record(test_peer_id(n), 1, 1); };
  insert_row("blocked", test_peer_id(1), "official", rec(1), true);
  insert_row("stale1", test_peer_id(2), "official", rec(2));
  insert_row("stale2", test_peer_id(3), kUnverified, rec(3));
  exec("UPDATE bootstrap_nodes SET expires_at = '2026-02-01T00:00:00Z', updated_at = id");
  auto usable = list_usable_bootstrap_nodes(storage_, clock_);
  ASSERT_TRUE(usable);
  ASSERT_EQ(usable->size(), 2U);  // all expired: the stale ones, newest first
  EXPECT_EQ((*usable)[0].id, "stale2");

  insert_row("fresh", test_peer_id(4), kUnverified, rec(4));
  insert_row("bad_time", test_peer_id(5), "private_bridge", rec(5));
  exec("UPDATE bootstrap_nodes SET expires_at = 'soon', updated_at = 'z' WHERE id = 'bad_time'");
  usable = list_usable_bootstrap_nodes(storage_, clock_);
  ASSERT_TRUE(usable);
  ASSERT_EQ(usable->size(), 2U);
  EXPECT_EQ((*usable)[0].id, "bad_time");
  EXPECT_EQ((*usable)[1].id, "fresh");
}

TEST_F(BootstrapNodeStoreTest, DialCountersCountsAndBestNode) {
  const auto a = test_peer_id(1);
  const auto b = test_peer_id(2);
  insert_row("n1", a, "official", record(a, 1, 1));
  insert_row("n2", b, kUnverified, record(b, 1, 1));
  auto best = best_bootstrap_node(storage_);
  ASSERT_TRUE(best);
  EXPECT_FALSE(*best);

  ASSERT_TRUE(bootstrap_node_dial_failed(storage_, "n1", clock_));
  ASSERT_TRUE(bootstrap_node_dial_succeeded(storage_, "n2", clock_));
  EXPECT_EQ(column("failure_count || ',' || success_count || ',' || updated_at"),
            "1,0," + core::format_rfc3339(clock_.wall_now()));
  EXPECT_EQ(column("success_count || ',' || last_seen_at", "n2"),
            "1," + core::format_rfc3339(clock_.wall_now()));
  EXPECT_EQ(bootstrap_node_dial_failed(storage_, "none", clock_).error().kind(),
            core::AppErrorKind::InvalidBootstrapNodeAddress);
  EXPECT_EQ(bootstrap_node_dial_succeeded(storage_, "none", clock_).error().kind(),
            core::AppErrorKind::InvalidBootstrapNodeAddress);

  const std::pair<std::string, std::string> labels[] = {
      {"node_name = 'Relay  1'", "Relay  1"},
      {"node_name = '  '", addr(b, 1)},
      {"node_name = NULL, multiaddrs_json = 'nope'", b},
  };
  for (const auto& [change, label] : labels) {
    exec("UPDATE bootstrap_nodes SET " + change + " WHERE id = 'n2'");
    best = best_bootstrap_node(storage_);
    ASSERT_TRUE(best);
    EXPECT_EQ(**best, label);
  }

  const std::string_view learned[] = {kVerified, kUnverified, "local_mdns_learned"};
  EXPECT_EQ(*count_bootstrap_nodes_by_trust(storage_, learned), 1);
  EXPECT_EQ(*count_bootstrap_nodes_by_trust(storage_, {}), 0);
}

TEST(BootstrapTrust, DialableShareableAndWeights) {
  for (std::string_view level : {"official", "user_added", "official_seed", "private_bridge",
                                 "official_updated", "learned_from_verified_contact"}) {
    EXPECT_TRUE(is_dialable_bootstrap_trust(level)) << level;
  }
  for (std::string_view level :
       {"blocked", "learned_from_unverified_peer", "local_mdns_learned", "Official", ""}) {
    EXPECT_FALSE(is_dialable_bootstrap_trust(level)) << level;
    EXPECT_FALSE(is_shareable_bootstrap_trust(level)) << level;
  }
  EXPECT_FALSE(is_shareable_bootstrap_trust("private_bridge"));
  EXPECT_FALSE(is_shareable_bootstrap_trust("official_updated"));
  EXPECT_GT(bootstrap_trust_weight("official_updated"), bootstrap_trust_weight("user_added"));
  EXPECT_GT(bootstrap_trust_weight("user_added"), bootstrap_trust_weight(kVerified));
  EXPECT_GT(bootstrap_trust_weight(kVerified), bootstrap_trust_weight(kUnverified));
  EXPECT_GT(bootstrap_trust_weight(kUnverified), bootstrap_trust_weight("local_mdns_learned"));
}

TEST(BootstrapDescriptor, Projections) {
  const std::string full =
      R"({"record_type":"t","record_version":2,"peer_id":"p","multiaddrs":[],)"
      R"("capabilities":["store_and_forward"],"passport_reference":{"kind":"k","url":"u",)"
      R"("sha256":"s","cache_ttl_seconds":1,"expires_at":"e"},"mailbox_retention":)"
      R"({"signal_ttl_seconds":1,"message_ttl_seconds":86400,)"
      R"("max_pending_messages_per_recipient":3,"max_message_blob_bytes":4},)"
      R"("turn_endpoints":[{"priority":100,"urls":["turn:x"]}],"created_at":"c",)"
      R"("expires_at":"e","public_meta":{"name":"n","title":"t","info":"i"}})";
  EXPECT_EQ(descriptor_capabilities(full), std::vector<std::string>{"store_and_forward"});
  EXPECT_EQ(descriptor_turn_endpoints(full),
            (std::vector<records::TurnEndpoint>{{{"turn:x"}, 100}}));
  EXPECT_EQ(descriptor_passport_reference(full)->cache_ttl_seconds, 1U);
  EXPECT_EQ(descriptor_mailbox_message_ttl(full), 86400U);

  const std::string no_retention =
      R"({"record_type":"t","record_version":1,"peer_id":"p","multiaddrs":[],)"
      R"("capabilities":["a"],"created_at":"c","expires_at":"e"})";
  EXPECT_EQ(descriptor_mailbox_message_ttl(no_retention), std::nullopt);
  EXPECT_EQ(descriptor_capabilities(no_retention), std::vector<std::string>{"a"});

  for (const Descriptor& empty : {Descriptor{}, Descriptor{full + "x"}, Descriptor{"{bad"}}) {
    EXPECT_TRUE(descriptor_capabilities(empty).empty());
    EXPECT_TRUE(descriptor_turn_endpoints(empty).empty());
    EXPECT_FALSE(descriptor_passport_reference(empty));
    EXPECT_FALSE(descriptor_mailbox_message_ttl(empty));
    EXPECT_FALSE(descriptor_public_meta(empty));
  }
  EXPECT_EQ(descriptor_capabilities(full + " \n"), std::vector<std::string>{"store_and_forward"});
}

// The listed description is the sanitiser's output; a refused one hides only the description.
TEST(BootstrapDescriptor, PublicMetaIsShownCleanedOrNotAtAll) {
  const auto descriptor = [](std::string_view meta_json) {
    return std::string(R"({"record_type":"t","record_version":1,"peer_id":"p","multiaddrs":[],)") +
           R"("capabilities":["a"],"created_at":"c","expires_at":"e","public_meta":)" +
           std::string(meta_json) + "}";
  };
  const auto cleaned = descriptor_public_meta(
      descriptor(R"({"name":"\u202eEvil\u0007Node","title":"Re\nlay","info":"\u2066x"})"));
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(*cleaned, (records::PublicNodeMeta{"EvilNode", "Relay", "x", std::nullopt, std::nullopt,
                                               std::nullopt}));

  const std::string refused = descriptor(R"({"name":"n","title":"t","info":"javascript:x"})");
  EXPECT_FALSE(descriptor_public_meta(refused));
  EXPECT_EQ(descriptor_capabilities(refused), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace halvo::storage
