// Merging signed catalogues into the helper-node rows, and building the catalogue this node
// hands out, over a real profile database.
#include "storage/catalog_merge.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "address/keys.h"
#include "address/peer_id.h"
#include "conversation_fixture.h"
#include "core/time.h"
#include "storage/bootstrap_node_store.h"
#include "storage/catalog_build.h"

namespace halvo::storage {
namespace {

using records::CatalogTrustSource;

// All 32 seed bytes take the one value, so a number stands for the same key pair wherever it is
// used. The tests name a peer again by its number, as with key_of(2), instead of carrying the key
// around.
crypto::Ed25519KeyPair key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::Ed25519KeyPair::from_seed(seed);
}
std::string peer_of(const crypto::Ed25519KeyPair& key) {
  return address::PeerId::from_public_key(address::PublicKey::from_ed25519(key.public_key()))
      .to_string();
}

// The peer id goes in twice: as peer_id and as the /p2p/ tail of the address. Changing just one of
// them afterwards makes a record that contradicts itself, which is how the mismatch case below is
// built. The port lets two records for one peer differ in their address.
records::BootstrapNodeRecord node_record(const std::string& peer, int port = 4001) {
  records::BootstrapNodeRecord r;
  r.record_type = "halvo_bootstrap_node";
  r.record_version = 1;
  r.peer_id = peer;
  r.multiaddrs = {"/ip4/203.0.113.5/tcp/" + std::to_string(port) + "/p2p/" + peer};
  r.created_at = "2026-03-01T00:00:00Z";
  r.expires_at = "2026-06-01T00:00:00Z";
  return r;
}

class CatalogMergeTest : public testing::ConversationDb {
 protected:
  // The table is emptied so that counts and unfiltered selects see nothing but the rows a test
  // puts in.
  CatalogMergeTest() { exec("DELETE FROM bootstrap_nodes"); }

  const crypto::Ed25519KeyPair sender_ = key_of(1);

  // The catalogue names sender_ as its source and is signed by the same key, so the two agree.
  // With sign set to false it has neither a signature nor a sender key.
  records::SignedCatalog catalog_of(std::vector<records::BootstrapNodeRecord> list,
                                    bool sign = true) {
    records::BootstrapCatalog c{"halvo_bootstrap_catalog",
                                1,
                                "2026-03-01T09:00:00Z",
                                peer_of(sender_),
                                std::nullopt,
                                std::move(list)};
    if (!sign) {
      return records::SignedCatalog{std::move(c), std::nullopt, std::nullopt};
    }
    // Signing is the last step because the signature has to cover the finished list. A test that
    // edits a record of the returned catalogue leaves it with a signature that no longer fits.
    return records::sign_bootstrap_catalog(std::move(c), sender_);
  }
  // Counts recorded catalogue arrivals, not nodes: two merges of one catalogue give "2", a refused
  // one gives "0". The count comes back as text.
  std::string sources() { return scalar("SELECT COUNT(*) FROM bootstrap_catalog_sources"); }
};

// The change runs on a catalogue that is already signed. A case that is meant to get past the
// signature check itself must therefore sign again at the end of its change.
struct RefusalCase {
  std::string name;
  std::function<void(records::SignedCatalog&)> change;
  core::AppErrorKind error;
};

class CatalogRefusals : public CatalogMergeTest,
                        public ::testing::WithParamInterface<RefusalCase> {};

// Faults of the whole catalogue come back as an error, while a bad record is only counted in a
// successful result. Both tables are checked, so a refusal may leave neither a node nor an arrival
// behind.
TEST_P(CatalogRefusals, ChangeNothing) {
  auto catalog = catalog_of({node_record(peer_of(key_of(2)))});
  GetParam().change(catalog);
  auto result = merge_bootstrap_catalog(storage_, catalog, CatalogTrustSource::FileImport,
                                        std::nullopt, clock_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), GetParam().error);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bootstrap_nodes"), "0");
  EXPECT_EQ(sources(), "0");
}

// The first case differs from the right type just in its capitals, so the type is compared
// exactly. It expects the catalogue error and not the signature error, although it too is edited
// after signing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogRefusals,
    ::testing::Values(
        RefusalCase{"type_case",
                    [](auto& c) { c.catalog.catalog_type = "HALVO_bootstrap_catalog"; },
                    core::AppErrorKind::InvalidBootstrapCatalog},
        RefusalCase{"tampered_record", [](auto& c) { c.catalog.records[0].multiaddrs[0] += "/ws"; },
                    core::AppErrorKind::InvalidSignature},
        RefusalCase{"source_of_another_peer",
                    [](auto& c) {
                      // The source names the peer of key 9 while key 1 signs. Signing again after
                      // the change makes the signature good for this content, so what is left to
                      // refuse is a source that does not belong to the signing key.
                      c.catalog.source_peer_id = peer_of(key_of(9));
                      c = records::sign_bootstrap_catalog(std::move(c.catalog), key_of(1));
                    },
                    core::AppErrorKind::InvalidSignature}),
    [](const auto& row) { return row.param.name; });

TEST_F(CatalogMergeTest, RecordOutcomesReasonsAndSources) {
  const auto a = peer_of(key_of(2));
  const auto b = peer_of(key_of(3));
  auto expired = node_record(peer_of(key_of(4)));
  expired.expires_at = "2026-02-01T00:00:00Z";
  // The address still ends in a's id while peer_id now says b. The sound record for b at the end
  // of the list must still be accepted, so a refused record does not use up the peer it names.
  auto mismatched = node_record(a);
  mismatched.peer_id = b;
  // b is also named by a blocked row.
  exec(
      "INSERT INTO bootstrap_nodes(id, peer_id, multiaddrs_json, trust_level, source, "
      "created_at, updated_at, blocked_at) VALUES ('blk', '" +
      peer_of(key_of(5)) + "', '[]', 'blocked', 'user_added', 'x', 'x', 'x')");
  // The blocked row belongs to the peer of key 5. Of the five records, those for a and b go in,
  // while the expired one, the mismatched one and the one for key 5 are turned down: 2 accepted, 3
  // rejected.
  auto catalog = catalog_of(
      {node_record(a), expired, mismatched, node_record(peer_of(key_of(5))), node_record(b)});

  auto first = merge_bootstrap_catalog(storage_, catalog, CatalogTrustSource::VerifiedContact,
                                       std::string("12D3peer"), clock_);
  ASSERT_TRUE(first) << first.error().debug();
  // On this first run the reasons cover the refused records alone, in the order they stand in the
  // catalogue.
  EXPECT_EQ(first->serialize(), R"({"accepted":2,"rejected":3,"merged":0,"inserted":2,)"
                                R"("reasons":["expired","peer_id_mismatch","blocked"]})");
  // The stored source is the id passed to the merge, with "peer:" before it, and not the
  // source_peer_id written in the catalogue, which is that of sender_.
  EXPECT_EQ(scalar("SELECT trust_level || '|' || source || '|' || source_peer_id FROM "
                   "bootstrap_nodes WHERE peer_id = '" +
                   a + "'"),
            "learned_from_verified_contact|peer:12D3peer|12D3peer");
  EXPECT_EQ(scalar("SELECT source_peer_id || ',' || accepted_count || ',' || rejected_count "
                   "FROM bootstrap_catalog_sources"),
            "12D3peer,2,3");

  // The same catalogue again: nothing new, but the arrival is still recorded.
  auto second = merge_bootstrap_catalog(storage_, catalog, CatalogTrustSource::VerifiedContact,
                                        std::string("12D3peer"), clock_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->accepted, 0U);
  // Now all five records give a reason, still in catalogue order: a and b, first and last in the
  // list, have turned into already_known.
  EXPECT_EQ(second->reasons,
            (std::vector<std::string>{"already_known", "expired", "peer_id_mismatch", "blocked",
                                      "already_known"}));
  EXPECT_EQ(sources(), "2");
}

TEST_F(CatalogMergeTest, UnsignedAndKeylessCataloguesMergeAsFileImports) {
  auto keyless = catalog_of({node_record(peer_of(key_of(2)))});
  keyless.sender_public_key.reset();  // a signature without a key is not checked
  // With the key present this edit would break the signature. The merge succeeding shows that the
  // signature was not looked at.
  keyless.catalog.records[0].node_name = "changed after signing";
  auto result = merge_bootstrap_catalog(storage_, keyless, CatalogTrustSource::FileImport,
                                        std::nullopt, clock_);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->inserted, 1U);
  // In SQLite, joining text with NULL gives NULL, so without ifnull the whole string would be
  // lost. The node row has no source peer, whereas the arrival row checked next holds
  // "file_import" in that column.
  EXPECT_EQ(scalar("SELECT trust_level || '|' || source || '|' || ifnull(source_peer_id, '-') "
                   "FROM bootstrap_nodes"),
            "learned_from_unverified_peer|file_import|-");
  EXPECT_EQ(scalar("SELECT source_peer_id FROM bootstrap_catalog_sources"), "file_import");
}

// Fills 10 to 69 give 60 different peers, so no record drops out as a repeat. The last ten are not
// counted as rejected either: accepted and rejected together make 50.
TEST_F(CatalogMergeTest, OnlyTheFirstFiftyRecordsAreWalked) {
  std::vector<records::BootstrapNodeRecord> list;
  for (int i = 0; i < 60; ++i) {
    list.push_back(node_record(peer_of(key_of(static_cast<std::uint8_t>(10 + i)))));
  }
  auto result =
      merge_bootstrap_catalog(storage_, catalog_of(std::move(list), false),
                              CatalogTrustSource::BootstrapNode, std::string("n"), clock_);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->accepted + result->rejected, 50U);
  // DISTINCT folds the inserted rows into one value, and the prefix for a catalogue from a
  // bootstrap node is "node:" where a contact's is "peer:".
  EXPECT_EQ(scalar("SELECT DISTINCT source FROM bootstrap_nodes"), "node:n");
}

TEST_F(CatalogMergeTest, PeerCatalogueCannotRewriteAnOfficialNode) {
  const auto seed = peer_of(key_of(2));
  auto official = node_record(seed);
  // The row holds the addresses twice, in their own column and inside the descriptor, and the test
  // must see both unchanged.
  exec(
      "INSERT INTO bootstrap_nodes(id, peer_id, multiaddrs_json, trust_level, source, "
      "descriptor_json, created_at, updated_at) VALUES ('s', '" +
      seed + "', '" + codec::to_json(official.multiaddrs) +
      "', 'official_seed', 'embedded_seed', '" + official.serialize() + "', 'x', 'x')");
  // Same peer as the official row, but another port and an added TURN endpoint. The catalogue is
  // properly signed by sender_, so what protects the row is that its peer is already known, not a
  // failed check.
  auto hostile = node_record(seed, 9999);
  hostile.turn_endpoints = {records::TurnEndpoint{{"turn:evil.example:3478?transport=udp"}, 1}};
  auto result =
      merge_bootstrap_catalog(storage_, catalog_of({hostile}), CatalogTrustSource::UnverifiedPeer,
                              std::string("p"), clock_);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reasons, std::vector<std::string>{"already_known"});
  EXPECT_EQ(scalar("SELECT multiaddrs_json || descriptor_json FROM bootstrap_nodes"),
            codec::to_json(official.multiaddrs) + official.serialize());
}

TEST_F(CatalogMergeTest, BuiltCatalogueLeavesOutBridgesAndUnverifiedRows) {
  // The number picks the peer key. Each row gets 12 addresses and 6 TURN endpoints, more than the
  // 8 and 4 that a built record may keep, so the cuts show.
  auto nodes_of = [&](const std::string& trust, int n, bool blocked = false) {
    BootstrapNodeView v;
    v.id = trust + std::to_string(n);
    v.peer_id = peer_of(key_of(static_cast<std::uint8_t>(n)));
    v.trust_level = trust;
    for (int i = 0; i < 12; ++i) {
      v.multiaddrs.push_back("/ip4/203.0.113.5/tcp/" + std::to_string(i + 1) + "/p2p/" + v.peer_id);
    }
    v.turn_endpoints.assign(6, records::TurnEndpoint{{"turn:t?transport=udp"}, 1});
    v.capabilities = {"store_and_forward"};
    if (blocked) {
      v.blocked_at = "x";
    }
    return v;
  };
  // Two of the six rows survive, user_added at index 3 and official_seed at index 4. The bridge,
  // the unverified peer and the mDNS row fall out by trust level, and the "official" row because
  // it is blocked.
  std::vector<BootstrapNodeView> rows = {
      nodes_of("private_bridge", 1), nodes_of("learned_from_unverified_peer", 2),
      nodes_of("official", 3, true), nodes_of("user_added", 4),
      nodes_of("official_seed", 5),  nodes_of("local_mdns_learned", 6)};
  // This is the one row with an expiry of its own, which the built record keeps. The other
  // surviving row has none and gets 30 days from now.
  rows[4].expires_at = "2026-12-01T00:00:00Z";
  const auto now = clock_.wall_now();
  auto catalog = build_bootstrap_catalog(rows, "me", std::nullopt, 500, now);
  ASSERT_EQ(catalog.records.size(), 2U);
  EXPECT_EQ(catalog.records[0].peer_id, rows[3].peer_id);
  EXPECT_EQ(catalog.records[0].multiaddrs.size(), 8U);
  EXPECT_EQ(catalog.records[0].turn_endpoints.size(), 4U);
  EXPECT_EQ(catalog.records[0].capabilities, rows[3].capabilities);
  EXPECT_EQ(catalog.records[0].expires_at, core::format_rfc3339(now + std::chrono::days(30)));
  EXPECT_EQ(catalog.records[1].expires_at, "2026-12-01T00:00:00Z");
  EXPECT_EQ(catalog.catalog_type, "halvo_bootstrap_catalog");
  EXPECT_EQ(catalog.created_at, core::format_rfc3339(now));

  // The same row 60 times over still fills the catalogue, so building does not drop repeats. A
  // limit of 500 is cut to 50, and a limit of 0 means no records, not a default.
  std::vector<BootstrapNodeView> many(60, nodes_of("user_added", 7));
  EXPECT_EQ(build_bootstrap_catalog(many, "me", std::nullopt, 500, now).records.size(), 50U);
  EXPECT_TRUE(build_bootstrap_catalog(many, "me", std::nullopt, 0, now).records.empty());

  // What this node builds passes the checks of whoever receives it.
  auto signed_catalog = records::sign_bootstrap_catalog(
      build_bootstrap_catalog(rows, peer_of(sender_), std::nullopt, 50, now), sender_);
  // For this round trip the source has to be the peer id of sender_. The "me" used above is enough
  // for building, but a receiver compares the source with the signing key.
  auto merged = merge_bootstrap_catalog(storage_, signed_catalog, CatalogTrustSource::FileImport,
                                        std::nullopt, clock_);
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_EQ(merged->inserted, 2U) << merged->serialize();
}

}  // namespace
}  // namespace halvo::storage
