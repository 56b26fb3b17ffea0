// The access-bundle commands over two real profiles: one exports its private bridges, the other
// previews the file, imports it, lists and removes the import; oversized, tampered and
// half-signed bundles are refused with nothing stored.
#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <fstream>
#include <map>

#include "address/keys.h"
#include "address/peer_id.h"
#include "core/time.h"
#include "main_road_fixture.h"
#include "records/access_bundle.h"
#include "records/bootstrap_catalog.h"
#include "storage/bootstrap_node_store.h"
#include "storage/db.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
using test::body;
using test::error_json;
using test::Party;

// The seed is one byte repeated 32 times, so the same number always gives the same key pair and
// peer id. The parties use 1 and 2, and the separate catalogue sender uses 9.
crypto::Ed25519KeyPair key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

// A party whose node has an identity key, so that it can sign its own catalogue.
struct Side {
  // The peer id is derived from the same key that goes into node_key, and is set on both the party
  // and its node. The three must agree, because a catalogue is signed with node_key while the id
  // names its source.
  Side(const std::string& name, std::uint8_t n) : party(name, n) {
    party.h.port.node_key.emplace(key_of(n));
    party.peer_id =
        address::PeerId::from_public_key(address::PublicKey::from_ed25519(key_of(n).public_key()))
            .to_string();
    party.h.port.node_.peer_id = party.peer_id;
  }
  // Gives a path in this side's own folder and enters it in both path sets of the port. The file
  // itself is not created; an export or write_file does that.
  std::string file(const std::string& name) {
    const std::string path = (party.h.base / name).string();
    party.h.port.chosen_paths.insert(path);
    party.h.port.opened_paths.insert(path);
    return path;
  }
  // For a path that already exists elsewhere, usually in the other side's folder. It goes into
  // opened_paths only and is returned unchanged, so the call can stand inside a request body.
  std::string opened(const std::string& path) {
    party.h.port.opened_paths.insert(path);
    return path;
  }
  // Opens the active profile's database anew on each call, so a test reads what the commands have
  // stored.
  storage::Storage db() {
    auto db = storage::open_db(party.h.port.active_profile_location());
    EXPECT_TRUE(db);
    return std::move(*db);
  }
  std::string scalar(const std::string& sql) {
    auto store = db();
    auto statement = store.prepare(sql);
    std::string out = "<none>";
    if (statement && statement->step().value_or(false)) {
      out = statement->cell_to_text(0).value_or(std::nullopt).value_or("<null>");
    }
    return out;
  }
  Party party;
};

// Binary mode matters, as the size test counts bytes and a newline translation would change the
// length. A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::string& path, const std::string& text) {
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the next command reads the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Strings come back without quotes and other values as their JSON text. Number 1 and string "1"
// therefore look alike, and the checks that use this do not pin the JSON type.
std::string text_of(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

class AccessBundleCommands : public ::testing::Test {
 protected:
  Side a_{"Alice", 1};
  Side b_{"Bob", 2};
  const std::string bridge_ = test::test_peer_id(7);
  const std::string blocked_ = test::test_peer_id(8);

  // Gives Alice two bridges, one of them blocked. Bob's store is left alone, so any private bridge
  // found there later must have come from a bundle.
  void SetUp() override {
    auto db = a_.db();
    // Kept well ahead of the current time so the bridges count as live; the export test also
    // expects this value to become the bundle's expiry.
    const auto far =
        core::format_rfc3339(std::chrono::system_clock::now() + std::chrono::hours(24 * 90));
    const std::vector<std::string> addrs = {"/ip4/203.0.113.7/tcp/4001/p2p/" + bridge_};
    ASSERT_TRUE(storage::upsert_private_bridge_node(db, bridge_, std::string("Home"), addrs, far,
                                                    "user_added", 0, std::nullopt));
    const std::vector<std::string> other = {"/ip4/203.0.113.8/tcp/4001/p2p/" + blocked_};
    ASSERT_TRUE(storage::upsert_private_bridge_node(db, blocked_, std::nullopt, other, far,
                                                    "user_added", 1, std::nullopt));
    // The mark is written straight into the table and is not a timestamp; the row must be left out
    // of the export all the same.
    ASSERT_TRUE(
        db.execute("UPDATE bootstrap_nodes SET blocked_at = 'x' WHERE peer_id = ?1", {blocked_}));
  }

  // Exports from Alice's store as SetUp left it and returns the path. The file lies in her folder,
  // so Bob's commands get the path through opened().
  std::string exported() {
    const auto path = a_.file("bundle.json");
    EXPECT_EQ(text_of(a_.party.ok("export_access_bundle", body({{"path", path}}))), "2");
    return path;
  }
};

// The steps build on each other: Bob previews before importing, so the row count of 0 belongs to
// the preview, and the import id returned later is what listing, the source column and the removal
// are tied to.
TEST_F(AccessBundleCommands, ExportPreviewImportListRemove) {
  const auto path = exported();
  const auto text = read_file(path);
  EXPECT_NE(text.find("\n  \"private_bridges\": ["), std::string::npos);  // indented form
  auto bundle = records::HalvoAccessBundleV1::deserialize(text);
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->private_bridges.size(), 1U);  // the blocked bridge stays home
  EXPECT_EQ(bundle->private_bridges[0].trust_label, "Home");
  EXPECT_FALSE(bundle->issuer_signature_b64);
  // The bridge's own expiry, 90 days ahead, becomes the bundle's.
  EXPECT_EQ(bundle->bundle_expires_at, bundle->private_bridges[0].expires_at);

  auto preview = b_.party.ok("preview_access_bundle", body({{"path", b_.opened(path)}}));
  ASSERT_TRUE(preview.is_object());
  // Compared as one string, so member names, their order and the explicit nulls are all fixed.
  // Only the expiry is taken from the bundle, because it depends on the time of the run.
  EXPECT_EQ(json::serialize(preview),
            R"({"network_id":"halvo-main","bundle_expires_at":")" + bundle->bundle_expires_at +
                R"(","expired":false,"issuer_fingerprint":null,"private_bridge_count":1,)"
                R"("has_signed_official_catalog":false,"has_encrypted_payload":false,)"
                R"("local_comment":null})");
  EXPECT_EQ(b_.scalar("SELECT COUNT(*) FROM bootstrap_nodes WHERE peer_id = '" + bridge_ + "'"),
            "0");  // a preview stores nothing

  // Request members are in camelCase (localComment, importId), while answers use snake_case
  // (local_comment, import_id).
  auto imported = b_.party.ok("import_access_bundle", R"({"path":")" + b_.opened(path) +
                                                          R"(","localComment":"from Alice"})");
  ASSERT_TRUE(imported.is_object());
  EXPECT_EQ(text_of(imported.at("bridges_accepted")), "1");
  const std::string import_id = text_of(imported.at("import_id"));
  // The source column carries the import id, which ties the node row to the import it came from;
  // the removal below must take this row with it.
  EXPECT_EQ(b_.scalar("SELECT trust_level || ',' || source FROM bootstrap_nodes WHERE peer_id = '" +
                      bridge_ + "'"),
            "private_bridge,access_bundle:" + import_id);

  auto listed = b_.party.ok("list_access_bundle_imports");
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 1U);
  EXPECT_EQ(text_of(listed.as_array()[0].at("local_comment")), "from Alice");

  // The imported bridge is not handed out in B's own catalogue.
  const auto catalog_path = b_.file("catalog.json");
  b_.party.ok("export_bootstrap_catalog", body({{"path", catalog_path}}));
  EXPECT_EQ(read_file(catalog_path).find(bridge_), std::string::npos);

  EXPECT_TRUE(b_.party.call("remove_access_bundle_import", body({{"importId", import_id}})).ok);
  EXPECT_EQ(b_.scalar("SELECT COUNT(*) FROM bootstrap_nodes WHERE peer_id = '" + bridge_ + "'"),
            "0");
  // A second removal is an error, not a silent success: the id no longer names an import.
  auto again = b_.party.call("remove_access_bundle_import", body({{"importId", import_id}}));
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.json, error_json(core::AppErrorKind::InvalidAccessBundle));
}

TEST_F(AccessBundleCommands, SizeLimitHoldsForFilesAndText) {
  const auto path = exported();
  // The exported text has to be shorter than the limit. resize would otherwise cut the JSON
  // instead of padding it, and the calls below would fail for another reason.
  std::string text = read_file(path);
  // Padded with trailing white space to exactly the limit: still read.
  text.resize(records::kMaxAccessBundleBytes, ' ');
  write_file(path, text);
  EXPECT_TRUE(b_.party.call("preview_access_bundle", body({{"path", b_.opened(path)}})).ok);
  // The limit applies to the text member, not to the request: the body around it makes the whole
  // request longer than the limit, and it must still be accepted.
  EXPECT_TRUE(b_.party.call("import_access_bundle_text", body({{"text", text}})).ok);

  // One more space keeps the JSON valid, so size is the only ground for refusal. Both file
  // commands and the text command must answer with the same error.
  text.push_back(' ');
  write_file(path, text);
  const auto too_large = error_json(core::AppErrorKind::AccessBundleTooLarge);
  // The path was entered through opened() above, so it is passed here as it is.
  EXPECT_EQ(b_.party.call("preview_access_bundle", body({{"path", path}})).json, too_large);
  EXPECT_EQ(b_.party.call("import_access_bundle", body({{"path", path}})).json, too_large);
  EXPECT_EQ(b_.party.call("import_access_bundle_text", body({{"text", text}})).json, too_large);
}

TEST_F(AccessBundleCommands, RefusedBundlesStoreNothing) {
  const auto path = exported();
  const std::string text = read_file(path);
  // Replaces the first occurrence only. If the text is not there, find returns npos and replace
  // throws, so a change in the exported format stops the test instead of letting an unaltered
  // bundle through.
  const auto swap = [&](const std::string& from, const std::string& to) {
    std::string out = text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // Each row alters one thing in a valid bundle, apart from "[]", which is valid JSON but no
  // object. Replacing the first "{" puts new members at the start of the outer object. A signature
  // without its key is a malformed bundle; with a key beside it, the answer becomes
  // InvalidSignature.
  const std::pair<std::string, core::AppErrorKind> cases[] = {
      {swap("\"halvo-main\"", "\"halvo-test\""), core::AppErrorKind::InvalidAccessBundle},
      {swap("\"hlb_version\": 1", "\"hlb_version\": 2"), core::AppErrorKind::InvalidAccessBundle},
      {swap("{", R"({"issuer_signature_b64": "AAAA",)"), core::AppErrorKind::InvalidAccessBundle},
      {swap("{", R"({"issuer_libp2p_public_key_b64": "AAAA", "issuer_signature_b64": "AAAA",)"),
       core::AppErrorKind::InvalidSignature},
      {"[]", core::AppErrorKind::InvalidAccessBundle},
  };
  for (const auto& [bad, kind] : cases) {
    EXPECT_EQ(b_.party.call("import_access_bundle_text", body({{"text", bad}})).json,
              error_json(kind))
        << bad;
  }
  // Counted once after all the cases, so a row left behind by any of them would show.
  EXPECT_EQ(b_.scalar("SELECT COUNT(*) FROM access_bundle_imports"), "0");
  EXPECT_EQ(b_.scalar("SELECT COUNT(*) FROM bootstrap_nodes WHERE trust_level = 'private_bridge'"),
            "0");
}

// A catalogue's node descriptions are listed as the sanitiser cleans them: a right-to-left
// override, a control character and a line break are gone, and a description that spells a
// script address is not shown at all, while its node still is.
TEST_F(AccessBundleCommands, CatalogueDescriptionsAreListedCleaned) {
  const auto sender = key_of(9);
  const auto sender_peer =
      address::PeerId::from_public_key(address::PublicKey::from_ed25519(sender.public_key()))
          .to_string();
  // Builds a record that is valid in everything but the description under test. The address ends
  // in the record's own peer id, and the expiry lies 20 days ahead.
  const auto node = [](const std::string& peer, records::PublicNodeMeta meta) {
    records::BootstrapNodeRecord r;
    r.record_type = "halvo_bootstrap_node";
    r.record_version = 1;
    r.peer_id = peer;
    r.multiaddrs = {"/ip4/203.0.113.20/tcp/4001/p2p/" + peer};
    r.created_at = core::format_rfc3339(std::chrono::system_clock::now());
    r.expires_at =
        core::format_rfc3339(std::chrono::system_clock::now() + std::chrono::hours(24 * 20));
    r.public_meta = std::move(meta);
    return r;
  };
  const auto clean = test::test_peer_id(11);
  const auto refused = test::test_peer_id(12);
  records::BootstrapCatalog catalog;
  catalog.catalog_type = "halvo_bootstrap_catalog";
  catalog.catalog_version = 1;
  catalog.created_at = core::format_rfc3339(std::chrono::system_clock::now());
  catalog.source_peer_id = sender_peer;
  // The description's values are positional: name, title, info, url, order, cluster, as the
  // expected JSON below shows.
  catalog.records = {
      node(clean, {"\u202Eevil\u0007Node", "Re\nlay", "fast", std::nullopt, 3, std::nullopt}),
      node(refused,
           {"Node", "Relay", "see javascript:alert(1)", std::nullopt, std::nullopt, std::nullopt})};
  const auto path = a_.file("catalog.json");
  // Signing comes last, once the records and source id are set, because the signature has to cover
  // the finished catalogue. The sender is neither party; Alice's folder only holds the file.
  write_file(path, records::sign_bootstrap_catalog(catalog, sender).serialize_pretty());
  auto merged = b_.party.ok("import_bootstrap_catalog", body({{"path", b_.opened(path)}}));
  ASSERT_TRUE(merged.is_object());
  // Both nodes are accepted: an unfit description does not cost a node its place.
  ASSERT_EQ(text_of(merged.at("accepted")), "2");

  auto listed = b_.party.ok("list_bootstrap_nodes");
  ASSERT_TRUE(listed.is_array());
  // Keyed by peer id, so the test does not depend on the order of the list.
  std::map<std::string, std::string> meta;
  for (const auto& row : listed.as_array()) {
    meta[text_of(row.at("peer_id"))] = json::serialize(row.at("public_meta"));
  }
  // Unwanted characters are dropped without a replacement: "Re", a line break and "lay" become
  // "Relay", not "Re lay".
  EXPECT_EQ(meta[clean], R"({"name":"evilNode","title":"Relay","info":"fast","url":null,)"
                         R"("order":3,"cluster":null})");
  // This also proves that the node is listed. For a missing one the map would give an empty
  // string, not the text "null".
  EXPECT_EQ(meta[refused], "null");
  // The stored descriptor keeps what was received.
  EXPECT_NE(b_.scalar("SELECT descriptor_json FROM bootstrap_nodes WHERE peer_id = '" + clean + "'")
                .find("\\u0007"),
            std::string::npos);
}

}  // namespace
}  // namespace halvo::api
