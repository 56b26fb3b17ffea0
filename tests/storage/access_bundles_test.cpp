// Importing access bundles into a real profile database: what is stored, what is refused and
// that nothing is stored from a bundle that fails a check; listing and removing imports.
#include "storage/access_bundles.h"

#include <gtest/gtest.h>

#include <array>

#include "address/keys.h"
#include "address/peer_id.h"
#include "conversation_fixture.h"
#include "core/base64.h"
#include "core/time.h"
#include "outbox_fixture.h"
#include "storage/bootstrap_node_store.h"
#include "storage/bootstrap_nodes.h"

namespace halvo::storage {
namespace {

using records::HalvoAccessBundleV1;
using records::PrivateBridgeDescriptor;

// The same fill gives the same key on every run, so key_of(9) and key_of(8) stand for two fixed,
// different issuers.
crypto::Ed25519KeyPair key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

std::string key_text(const crypto::Ed25519KeyPair& key) {
  return core::base64_encode(address::PublicKey::from_ed25519(key.public_key()).to_protobuf());
}

// The address ends in the peer id given here and the expiry lies ahead of the test clock, so the
// result is accepted as it stands. Tests for refusals then break one field at a time.
PrivateBridgeDescriptor bridge(const std::string& peer, std::optional<std::string> label = {}) {
  return PrivateBridgeDescriptor{peer,
                                 {"/ip4/192.0.2.9/tcp/4001/p2p/" + peer},
                                 "2030-01-01T00:00:00Z",
                                 std::nullopt,
                                 std::move(label),
                                 std::nullopt};
}

// The bundle is unsigned, which the import accepts; only tests about the issuer call sign() on it.
HalvoAccessBundleV1 bundle_with(std::vector<PrivateBridgeDescriptor> bridges) {
  HalvoAccessBundleV1 b;
  b.hlb_version = 1;
  b.network_id = "halvo-main";
  b.bundle_expires_at = "2030-01-01T00:00:00Z";
  b.private_bridges = std::move(bridges);
  return b;
}

// The key goes in before the signing bytes are taken, since those are computed from the bundle as
// it stands at that call. Call this last: a bridge changed afterwards no longer matches the
// signature.
void sign(HalvoAccessBundleV1& b, const crypto::Ed25519KeyPair& key) {
  b.issuer_libp2p_public_key_b64 = key_text(key);
  b.issuer_signature_b64 = core::base64_encode(key.sign(records::access_bundle_signing_bytes(b)));
}

class AccessBundlesTest : public testing::ConversationDb {
 protected:
  // The tests compare row counts of the whole table, so it has to start empty. The clock is fixed
  // because it decides what counts as expired.
  AccessBundlesTest() {
    exec("DELETE FROM bootstrap_nodes");  // no built-in seeds here
    clock_.set_wall(testing::test_time());
  }
  std::string rows(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table); }
  // Goes through the serialized text, so each import also exercises the parsing of the bundle.
  core::Result<AccessBundleImportResult> import(const HalvoAccessBundleV1& b,
                                                std::optional<std::string> comment = {}) {
    return import_access_bundle_payload(storage_, b.serialize_pretty(), comment, clock_);
  }
};

TEST_F(AccessBundlesTest, SignedImportStoresPrivateBridgesUnderItsSource) {
  const auto a = testing::test_peer_id(1);
  const auto b = testing::test_peer_id(2);
  // U+202E is an invisible character that reverses text direction; it must be gone from the stored
  // node name.
  auto bundle = bundle_with({bridge(a, "Home \u202Erelay"), bridge(b)});
  bundle.encrypted_payload_b64 = "cGF5";
  // The importer's own comment wins over this one: "  mine  " is trimmed and stored as "mine".
  bundle.local_comment = "theirs";
  sign(bundle, key_of(9));

  auto result = import(bundle, "  mine  ");
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_FALSE(result->expired);
  EXPECT_EQ(result->bridges_accepted, 2U);
  EXPECT_EQ(result->bridges_rejected, 0U);
  EXPECT_TRUE(result->bridge_reasons.empty());
  EXPECT_EQ(result->issuer_fingerprint, records::access_bundle_issuer_fingerprint(bundle));
  EXPECT_EQ(result->issuer_fingerprint->size(), 16U);

  // This source string is the link between an import and its bridges, and removing the import
  // relies on it.
  const std::string source = "access_bundle:" + result->import_id;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bootstrap_nodes WHERE trust_level = 'private_bridge' "
                   "AND source = '" +
                   source + "'"),
            "2");
  // The bridge's name is cleaned like any text from outside.
  EXPECT_EQ(scalar("SELECT node_name FROM bootstrap_nodes WHERE peer_id = '" + a + "'"),
            "Home relay");
  EXPECT_EQ(scalar("SELECT local_comment || ',' || status || ',' || encrypted_payload_b64 || ',' "
                   "|| bridges_accepted FROM access_bundle_imports"),
            "mine,active,cGF5,2");

  auto listed = list_access_bundle_imports(storage_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0].id, result->import_id);
  EXPECT_EQ((*listed)[0].catalog_accepted, std::nullopt);
  // The encrypted payload is kept in the table, as the query above shows, but must not appear in
  // the listing.
  EXPECT_EQ((*listed)[0].serialize().find("cGF5"), std::string::npos);

  const std::string json = result->serialize();
  EXPECT_TRUE(json.ends_with(R"("catalog_stats":null,"bridges_accepted":2,"bridges_rejected":0,)"
                             R"("bridge_reasons":[]})"))
      << json;
}

TEST_F(AccessBundlesTest, RefusedBundlesStoreNothing) {
  auto signed_bundle = bundle_with({bridge(testing::test_peer_id(1))});
  sign(signed_bundle, key_of(9));

  auto flipped = signed_bundle;
  auto sig = *core::base64_decode(*flipped.issuer_signature_b64);
  // One flipped bit leaves valid base64 of the same length, so the refusal has to come from
  // verifying the signature.
  sig[0] ^= 0x80;
  flipped.issuer_signature_b64 = core::base64_encode(sig);
  auto wrong_key = signed_bundle;
  wrong_key.issuer_libp2p_public_key_b64 = key_text(key_of(8));
  auto moved_bridge = signed_bundle;
  // The new address still ends in the bridge's own peer id, so only the signature gives the change
  // away.
  moved_bridge.private_bridges[0].multiaddrs[0] =
      "/ip4/192.0.2.66/tcp/1/p2p/" + testing::test_peer_id(1);
  // An issuer key without a signature is a malformed bundle, not an unsigned one, hence the
  // different error kind below.
  auto half_signed = signed_bundle;
  half_signed.issuer_signature_b64.reset();
  auto crowded = bundle_with({});
  // The <= makes one bridge more than the limit.
  for (std::size_t i = 0; i <= records::kMaxAccessBundleBridges; ++i) {
    crowded.private_bridges.push_back(bridge(testing::test_peer_id(static_cast<int>(i + 1))));
  }
  // A carried catalogue whose sender signature fails refuses the whole bundle.
  auto bad_catalog = bundle_with({bridge(testing::test_peer_id(1))});
  records::SignedCatalog catalog;
  catalog.catalog.catalog_type = "halvo_bootstrap_catalog";
  catalog.catalog.catalog_version = 1;
  catalog.catalog.created_at = "2026-03-01T00:00:00Z";
  catalog.catalog.source_peer_id = testing::test_peer_id(5);
  catalog.sender_public_key = key_text(key_of(3));
  // 64 bytes is the length of an Ed25519 signature, so the value is well formed but does not
  // verify.
  catalog.sender_signature = core::base64_encode(core::Bytes(64, 1));
  bad_catalog.signed_official_catalog = catalog;

  using K = core::AppErrorKind;
  const std::pair<const HalvoAccessBundleV1*, K> cases[] = {
      {&flipped, K::InvalidSignature},      {&wrong_key, K::InvalidSignature},
      {&moved_bridge, K::InvalidSignature}, {&half_signed, K::InvalidAccessBundle},
      {&crowded, K::InvalidAccessBundle},   {&bad_catalog, K::InvalidSignature},
  };
  for (const auto& [bundle, kind] : cases) {
    auto result = import(*bundle);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), kind);
  }
  EXPECT_EQ(import_access_bundle_payload(storage_, "{", std::nullopt, clock_).error().kind(),
            K::InvalidAccessBundle);
  // Counted once after all the refusals, so a row left by any one of them shows up here.
  EXPECT_EQ(rows("bootstrap_nodes"), "0");
  EXPECT_EQ(rows("access_bundle_imports"), "0");
  EXPECT_EQ(rows("bootstrap_catalog_sources"), "0");
}

// A store failure at the last write takes back the bridges written before it.
TEST_F(AccessBundlesTest, FailedImportRecordLeavesNoBridges) {
  // In SQLite, RAISE(FAIL) neither undoes earlier changes nor ends the transaction, so the bridges
  // disappear only if the import itself rolls back.
  exec(
      "CREATE TRIGGER refuse_import BEFORE INSERT ON access_bundle_imports "
      "BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  auto result = import(bundle_with({bridge(testing::test_peer_id(1))}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), core::AppErrorKind::Internal);
  EXPECT_EQ(rows("bootstrap_nodes"), "0");
}

TEST_F(AccessBundlesTest, ExpiredBundleIsRecordedOnly) {
  auto bundle = bundle_with({bridge(testing::test_peer_id(1))});
  bundle.bundle_expires_at = testing::test_time_text();  // exactly now counts as expired
  bundle.local_comment = "\u202Etheirs\u0007";           // cleaned before it is kept
  // A blank comment counts as none, so the bundle's own comment is stored, after cleaning. An
  // expired bundle is still a successful import: it gets a row and a reason, but no bridges.
  auto result = import(bundle, "   ");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->expired);
  EXPECT_EQ(result->bridge_reasons, std::vector<std::string>{"bundle_expired"});
  EXPECT_EQ(rows("bootstrap_nodes"), "0");
  EXPECT_EQ(scalar("SELECT status || ',' || local_comment FROM access_bundle_imports"),
            "expired,theirs");
}

TEST_F(AccessBundlesTest, BridgesAreCheckedOneByOne) {
  const auto good = testing::test_peer_id(1);
  auto no_p2p = bridge(testing::test_peer_id(2));
  no_p2p.multiaddrs = {"/ip4/192.0.2.9/tcp/4001"};
  auto other_peer = bridge(testing::test_peer_id(3));
  other_peer.multiaddrs = {"/ip4/192.0.2.9/tcp/4001/p2p/" + testing::test_peer_id(4)};
  auto stale = bridge(testing::test_peer_id(5));
  stale.expires_at = "2020-01-01T00:00:00Z";
  auto blank_label = bridge(testing::test_peer_id(6), "   ");
  blank_label.notes = "word";

  // Good and bad bridges are mixed so that a refused one is seen not to stop those after it.
  // Reasons follow bundle order and cover refused bridges only: five bridges give three reasons
  // and two accepted.
  auto result = import(bundle_with({no_p2p, bridge(good), other_peer, stale, blank_label}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->bridges_accepted, 2U);
  EXPECT_EQ(result->bridge_reasons,
            (std::vector<std::string>{"invalid_multiaddr", "peer_id_mismatch", "expired"}));
  // The bridge without a label and the one with a blank label are both stored with no name.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bootstrap_nodes WHERE node_name IS NULL"), "2");

  // The same bundle again: the stored bridges are known, a second import row is recorded.
  auto again = import(bundle_with({bridge(good)}));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->import_id, result->import_id);
  EXPECT_EQ(again->bridges_accepted, 0U);
  EXPECT_EQ(again->bridge_reasons, std::vector<std::string>{"already_known"});
  EXPECT_EQ(rows("bootstrap_nodes"), "2");
  EXPECT_EQ(rows("access_bundle_imports"), "2");
}

TEST_F(AccessBundlesTest, BridgeCapStillReachesKnownPeers) {
  // Fills the store to its cap in one bundle, so kMaxPrivateBridges must not exceed the limit on
  // bridges per bundle. It must also stay below 100, or peer 100 further down would already be
  // known.
  std::vector<PrivateBridgeDescriptor> first;
  for (int i = 0; i < kMaxPrivateBridges; ++i) {
    first.push_back(bridge(testing::test_peer_id(i + 1)));
  }
  ASSERT_TRUE(import(bundle_with(first)));
  auto known = bridge(testing::test_peer_id(1));
  // The second address is what makes this an update; an unchanged bridge would be answered
  // "already_known". An update needs no free place, so it is accepted although the store is full
  // and the new peer before it was refused.
  known.multiaddrs.push_back("/ip4/192.0.2.10/tcp/4001/p2p/" + testing::test_peer_id(1));
  auto result = import(bundle_with({bridge(testing::test_peer_id(100)), known}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->bridge_reasons, std::vector<std::string>{"private_bridge_full"});
  EXPECT_EQ(result->bridges_accepted, 1U);
}

TEST_F(AccessBundlesTest, RemovingAnImportDeletesOnlyItsBridges) {
  auto first = import(bundle_with({bridge(testing::test_peer_id(1))}));
  auto second = import(bundle_with({bridge(testing::test_peer_id(2))}));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(upsert_user_bootstrap_node(
      storage_, "/ip4/192.0.2.1/tcp/1/p2p/" + testing::test_peer_id(3), "user_added", clock_));
  // A row of the first import's source with another level stays.
  exec(
      "INSERT INTO bootstrap_nodes(id, peer_id, multiaddrs_json, trust_level, source, "
      "created_at, updated_at) VALUES ('o', 'p-other', '[]', 'official', 'access_bundle:" +
      first->import_id + "', 'a', 'a')");

  // Four bridges are stored by now, and only peer 1 has both this import's source and the private
  // bridge level, so three remain.
  ASSERT_TRUE(delete_access_bundle_import(storage_, first->import_id));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bootstrap_nodes WHERE peer_id IN ('p-other', '" +
                   testing::test_peer_id(2) + "', '" + testing::test_peer_id(3) + "')"),
            "3");
  // The query above names the three survivors; this total shows that peer 1 is gone.
  EXPECT_EQ(rows("bootstrap_nodes"), "3");
  EXPECT_EQ(rows("access_bundle_imports"), "1");

  // Removing the same import twice is an error, not a silent success.
  auto missing = delete_access_bundle_import(storage_, first->import_id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), core::AppErrorKind::InvalidAccessBundle);
}

}  // namespace
}  // namespace halvo::storage
