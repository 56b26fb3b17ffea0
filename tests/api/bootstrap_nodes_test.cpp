// The helper-node commands over two real profiles: a catalogue exported by one imports on the
// other, tampered and oversized files are refused, peers' catalogues merge under their source,
// and nodes are added, blocked, removed, listed, summarised, tested and dialled.
#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "address/keys.h"
#include "address/peer_id.h"
#include "api/tasks/bootstrap_nodes.h"
#include "core/base64.h"
#include "main_road_fixture.h"
#include "records/bootstrap_catalog.h"
#include "storage/db.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
using test::body;
using test::error_json;
using test::Party;

// Filling the seed with one byte makes the key repeatable: key_of(9) gives the same pair wherever
// it is called, so tests can rebuild a peer id or a signature without storing the key.
crypto::Ed25519KeyPair key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::Ed25519KeyPair::from_seed(seed);
}
// The id depends on the public half alone, so a peer can be named in a test without any node
// running for it.
std::string peer_of(const crypto::Ed25519KeyPair& key) {
  return address::PeerId::from_public_key(address::PublicKey::from_ed25519(key.public_key()))
      .to_string();
}

// A party whose node has an identity key, so that it can sign its catalogue.
struct Node {
  // One fill value drives the signing key, the party's peer id and the id its node reports. They
  // must agree, because tests compare the source id in an exported catalogue with party.peer_id.
  Node(const std::string& name, std::uint8_t fill) : party(name, fill) {
    party.h.port.node_key.emplace(key_of(fill));
    party.peer_id = peer_of(key_of(fill));
    party.h.port.node_.peer_id = party.peer_id;
  }
  // A file in the party's folder, as both of its file dialogs gave it.
  std::string file(const std::string& name) {
    // The path is only registered, not created. Calling this again for the same name gives the
    // same path, which lets a test check that a refused export left no file.
    const std::string path = (party.h.base / name).string();
    party.h.port.chosen_paths.insert(path);
    party.h.port.opened_paths.insert(path);
    return path;
  }
  // Another party's file, as this party's open dialog gave it.
  std::string opened(const std::string& path) {
    party.h.port.opened_paths.insert(path);
    return path;
  }
  std::string scalar(const std::string& sql) {
    auto db = storage::open_db(party.h.port.active_profile_location());
    EXPECT_TRUE(db);
    std::string out = "<none>";
    auto statement = db->prepare(sql);
    if (statement && statement->step().value_or(false)) {
      // The inner value_or turns a failed read into an empty cell, so a read error and a real NULL
      // both come out as "<null>".
      out = statement->cell_to_text(0).value_or(std::nullopt).value_or("<null>");
    }
    return out;
  }
  Party party;
};

// Binary mode keeps the exact bytes, which the size cases depend on. A file that cannot be opened
// reads as empty text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of this statement, so the next command
  // reads the complete file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Strings come back without quotes and other values as their JSON text, so a value of the wrong
// type gives a readable mismatch instead of an exception.
std::string str(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

// Callers append a peer id. The tampering case searches the exported text for this IP address, so
// the two must change together.
const std::string kAddr = "/ip4/203.0.113.9/tcp/4001/p2p/";

// A knows one helper that B does not, while both hold the same built-in nodes. That single
// difference is what the imports below are expected to insert.
class BootstrapCatalogFiles : public ::testing::Test {
 protected:
  Node a_{"Alice", 1};
  Node b_{"Bob", 2};
  const std::string helper_ = peer_of(key_of(9));

  void SetUp() override {
    // The UI asks for "official"; the node is stored as the user's own.
    auto added = a_.party.ok("add_bootstrap_node",
                             body({{"multiaddr", kAddr + helper_}, {"trustLevel", "official"}}));
    ASSERT_TRUE(added.is_object());
    EXPECT_EQ(str(added.at("trust_level")), "user_added");
  }

  // The path must have come from a_.file() first, since the export writes only to paths the save
  // dialog gave. The answer is the number of records written.
  json::value exported(const std::string& path) {
    return a_.party.ok("export_bootstrap_catalog", body({{"path", path}}));
  }
};

TEST_F(BootstrapCatalogFiles, ExportOnOneProfileImportsOnTheOther) {
  const auto path = a_.file("catalog.json");
  auto count = exported(path);
  // Boost.JSON may hold a whole number as signed or unsigned; to_number below reads either.
  ASSERT_TRUE(count.is_int64() || count.is_uint64());
  const auto text = read_file(path);
  ASSERT_NE(text.find("\n  \"catalog\": {"), std::string::npos);  // the indented file form
  auto parsed = records::SignedCatalog::deserialize(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->catalog.source_peer_id, a_.party.peer_id);
  EXPECT_EQ(static_cast<std::int64_t>(parsed->catalog.records.size()),
            count.to_number<std::int64_t>());

  auto merged = b_.party.ok("import_bootstrap_catalog", body({{"path", b_.opened(path)}}));
  ASSERT_TRUE(merged.is_object());
  // The helper is new to B; the built-in nodes both profiles share are known and, being
  // official on B, only marked as seen.
  EXPECT_EQ(merged.at("inserted"), 1);
  EXPECT_EQ(merged.at("accepted"), 1);
  // Each record ends up accepted or rejected. With five records exported, the helper is the one
  // accepted and the four built-in nodes are rejected as already known.
  EXPECT_EQ(merged.at("rejected").to_number<std::int64_t>(), count.to_number<std::int64_t>() - 1);
  for (const auto& reason : merged.at("reasons").as_array()) {
    EXPECT_EQ(str(reason), "already_known");
  }
  // Trust does not travel with the file: A holds the helper as user_added, yet B stores it as
  // learned from an unverified peer. Joining the columns with a bar lets one query check both.
  EXPECT_EQ(b_.scalar("SELECT trust_level || '|' || source FROM bootstrap_nodes WHERE peer_id = '" +
                      helper_ + "'"),
            "learned_from_unverified_peer|file_import");
  // The built-in nodes keep their own source, so the import did not relabel them as file_import.
  EXPECT_EQ(b_.scalar("SELECT COUNT(*) FROM bootstrap_nodes WHERE trust_level = 'official_seed' "
                      "AND source = 'embedded_seed'"),
            std::to_string(count.to_number<std::int64_t>() - 1));

  auto listed = b_.party.ok("list_bootstrap_nodes");
  bool found = false;
  for (const auto& node : listed.as_array()) {
    found = found || str(node.at("peer_id")) == helper_;
    // The built-in nodes' descriptors are read: their services and mailbox lifetime show.
    if (str(node.at("source")) == "embedded_seed") {
      EXPECT_EQ(json::serialize(node.at("capabilities")), R"(["store_and_forward"])");
      // 86400 seconds is one day.
      EXPECT_EQ(node.at("mailbox_message_ttl_seconds"), 86400);
    }
  }
  EXPECT_TRUE(found);
  // The exported record of the seed with a TURN server carries it.
  EXPECT_NE(text.find("turn:seed-eu1.nodes.halvo.example:3478?transport=udp"), std::string::npos);
}

// Without file dialogs (the browser back end) the page downloads the catalogue's text and hands
// over the text of a picked file: the same catalogue, merged the same way, and no path involved.
TEST_F(BootstrapCatalogFiles, TextFormsStandForTheFiles) {
  auto text = a_.party.ok("serialize_bootstrap_catalog");
  ASSERT_TRUE(text.is_string());
  const std::string catalog_text(text.as_string());
  ASSERT_NE(catalog_text.find("\n  \"catalog\": {"), std::string::npos);
  auto parsed = records::SignedCatalog::deserialize(catalog_text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->catalog.source_peer_id, a_.party.peer_id);

  auto merged = b_.party.ok("import_bootstrap_catalog_text", body({{"text", catalog_text}}));
  ASSERT_TRUE(merged.is_object());
  EXPECT_EQ(merged.at("inserted"), 1);
  // The text form records file_import as its source too, so stored nodes do not show which of the
  // two ways they came.
  EXPECT_EQ(b_.scalar("SELECT trust_level || '|' || source FROM bootstrap_nodes WHERE peer_id = '" +
                      helper_ + "'"),
            "learned_from_unverified_peer|file_import");
}

// One way to spoil an exported catalogue. The change receives the text A exported and returns what
// is written back to the same file.
struct FileCase {
  std::string name;
  std::function<std::string(std::string)> change;  // of the exported text
  std::string error;                               // the {code, message} answer
};

// Inheriting the fixture gives each case two fresh profiles, so no case sees nodes left by
// another.
class CatalogFileRefusals : public BootstrapCatalogFiles,
                            public ::testing::WithParamInterface<FileCase> {};

TEST_P(CatalogFileRefusals, NothingIsImported) {
  const auto path = a_.file("catalog.json");
  exported(path);
  write_file(path, GetParam().change(read_file(path)));
  // B already holds the built-in nodes, so the check compares counts instead of expecting an empty
  // table.
  const auto before = b_.scalar("SELECT COUNT(*) FROM bootstrap_nodes");
  auto answer = b_.party.call("import_bootstrap_catalog", body({{"path", b_.opened(path)}}));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, GetParam().error);
  // The same text handed over by the page is refused the same way.
  auto handed = b_.party.call("import_bootstrap_catalog_text", body({{"text", read_file(path)}}));
  EXPECT_EQ(handed.json, GetParam().error);
  EXPECT_EQ(b_.scalar("SELECT COUNT(*) FROM bootstrap_nodes"), before);
  // A refusal must come before the sender is recorded as well, not just before its nodes are
  // stored.
  EXPECT_EQ(b_.scalar("SELECT COUNT(*) FROM bootstrap_catalog_sources"), "0");
}

// When the pattern is absent the text comes back unchanged. The import would then succeed and the
// refusal test fail, so a stale pattern cannot pass unnoticed.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The names become part of the gtest test names, so they must be unique and use only letters,
// digits and underscores. The size case pads with spaces after the JSON: a text of 4000 bytes gets
// 1044577 more and ends at 1048577.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogFileRefusals,
    ::testing::Values(
        FileCase{"tampered_address",
                 [](std::string text) { return replace_once(text, "203.0.113.9", "203.0.113.66"); },
                 error_json(core::AppErrorKind::InvalidSignature)},
        FileCase{"wrong_catalog_type",
                 [](std::string text) {
                   // This edit also breaks the signature, yet the expected answer is the invalid
                   // catalogue, so the type has to be checked before the signature.
                   return replace_once(text, "\"halvo_bootstrap_catalog\"", "\"other\"");
                 },
                 error_json(core::AppErrorKind::InvalidBootstrapCatalog)},
        FileCase{"not_a_catalogue", [](std::string) { return std::string("{\"catalog\": 1}"); },
                 error_json(core::AppErrorKind::InvalidBootstrapCatalog)},
        FileCase{"one_byte_over_a_mebibyte",
                 [](std::string text) { return text + std::string(1048577 - text.size(), ' '); },
                 error_json(core::AppErrorKind::BootstrapCatalogTooLarge)}),
    [](const auto& row) { return row.param.name; });

TEST_F(BootstrapCatalogFiles, FileOfExactlyAMebibyteIsRead) {
  const auto path = a_.file("catalog.json");
  exported(path);
  auto text = read_file(path);
  // The limit is inclusive: a text of 4000 bytes gets 1044576 newlines and ends at exactly
  // 1048576. Whitespace after the JSON value changes neither its content nor what was signed.
  write_file(path, text + std::string(1048576 - text.size(), '\n'));
  EXPECT_TRUE(b_.party.call("import_bootstrap_catalog", body({{"path", b_.opened(path)}})).ok);
}

TEST_F(BootstrapCatalogFiles, UnsignedOrKeylessFilesMergeOnlyAsUnverified) {
  const auto path = a_.file("catalog.json");
  exported(path);
  auto parsed = records::SignedCatalog::deserialize(read_file(path));
  ASSERT_TRUE(parsed);
  // Without its key the sender's signature is not checked, so the file counts as unsigned: it
  // may add nodes but cannot rewrite the profile's official ones.
  parsed->sender_public_key.reset();
  // Each record gains an address ending in /ws. If the import rewrote an official node, that
  // ending would show up in B's table.
  for (auto& record : parsed->catalog.records) {
    record.multiaddrs.push_back(record.multiaddrs.front() + "/ws");
  }
  // A record that carries its own key and signature must verify.
  auto forged = parsed->catalog.records.front();
  // The forged record names key 7 as its identity but is signed with key 8. The signature is well
  // formed, so it can fail only by not matching the key.
  forged.peer_id = peer_of(key_of(7));
  forged.multiaddrs = {kAddr + forged.peer_id};
  forged.public_key =
      core::base64_encode(address::PublicKey::from_ed25519(key_of(7).public_key()).to_protobuf());
  // Signing comes last because the signed bytes are built from the record; the id, addresses and
  // key must already be in place.
  forged.signature =
      core::base64_encode(key_of(8).sign(records::bootstrap_node_record_signing_bytes(forged)));
  // Appending it at the end makes its rejection the last entry in the reasons, which is where the
  // check below looks.
  parsed->catalog.records.push_back(forged);
  write_file(path, parsed->serialize_pretty());

  auto merged = b_.party.ok("import_bootstrap_catalog", body({{"path", b_.opened(path)}}));
  ASSERT_TRUE(merged.is_object());
  // The one insert is the helper, which carries no verified origin but is new to B. Nothing is
  // merged, so the extra addresses did not reach the nodes B already had.
  EXPECT_EQ(merged.at("inserted"), 1);
  EXPECT_EQ(merged.at("merged"), 0);
  EXPECT_EQ(str(merged.at("reasons").as_array().back()), "invalid_signature");
  // The stored addresses are a JSON array, so the quote after /ws in the pattern matches the end
  // of an address and not text in its middle.
  EXPECT_EQ(
      b_.scalar("SELECT COUNT(*) FROM bootstrap_nodes WHERE trust_level = 'official_seed' AND "
                "multiaddrs_json LIKE '%/ws\"%'"),
      "0");
}

TEST_F(BootstrapCatalogFiles, StoppedNodeAndLockedProfile) {
  // Without its identity key the node cannot sign. The profile is still unlocked here, so the
  // answer concerns the node and not the session.
  a_.party.h.port.node_key.reset();
  auto stopped = a_.party.call("export_bootstrap_catalog", body({{"path", a_.file("x.json")}}));
  EXPECT_EQ(stopped.json, error_json(core::AppErrorKind::PeerNotReachable));
  EXPECT_FALSE(std::filesystem::exists(a_.file("x.json")));
  // The node key is still gone and x.json was not written, yet each command must answer
  // ProfileLocked. The session check therefore comes before the node, the file and the arguments
  // are looked at.
  a_.party.h.port.lock();
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"export_bootstrap_catalog", body({{"path", a_.file("x.json")}})},
           {"import_bootstrap_catalog", body({{"path", a_.file("x.json")}})},
           {"serialize_bootstrap_catalog", "{}"},
           {"import_bootstrap_catalog_text", body({{"text", "{}"}})},
           {"list_bootstrap_nodes", "{}"},
           {"get_bootstrap_network_summary", "{}"},
           {"add_bootstrap_node", body({{"multiaddr", kAddr + helper_}, {"trustLevel", "x"}})},
           {"test_bootstrap_node", body({{"bootstrapNodeId", "x"}})},
           {"connect_bootstrap_nodes", "{}"},
           {"probe_bootstrap_node", body({{"address", "node.example:4001"}})},
           {"request_bootstrap_catalog_from_peer", body({{"peerId", helper_}})},
           {"request_bootstrap_catalog_from_connected_peers", "{}"}}) {
    EXPECT_EQ(a_.party.call(command, args).json, error_json(core::AppErrorKind::ProfileLocked))
        << command;
  }
}

TEST_F(BootstrapCatalogFiles, PeerCataloguesMergeUnderTheirSource) {
  // B asks A's node: A's signed catalogue comes back.
  b_.party.h.port.peer_catalog = [&](const address::PeerId& peer) {
    // The callback stands in for the network and runs on B's side, so it also checks that B asked
    // the peer it was told to ask.
    EXPECT_EQ(peer.to_string(), a_.party.peer_id);
    return a_.party.h.port.export_bootstrap_catalog(50);
  };
  auto merged =
      b_.party.ok("request_bootstrap_catalog_from_peer", body({{"peerId", a_.party.peer_id}}));
  ASSERT_TRUE(merged.is_object());
  EXPECT_EQ(merged.at("inserted"), 1);
  // The sender is recorded twice, inside the source label and in a column of its own, where a file
  // import stores only the label file_import.
  EXPECT_EQ(b_.scalar("SELECT trust_level || '|' || source || '|' || source_peer_id FROM "
                      "bootstrap_nodes WHERE peer_id = '" +
                      helper_ + "'"),
            "learned_from_unverified_peer|peer:" + a_.party.peer_id + "|" + a_.party.peer_id);

  // Text that is not a peer id gets the same answer as a peer that cannot be reached.
  EXPECT_EQ(b_.party.call("request_bootstrap_catalog_from_peer", body({{"peerId", "nope"}})).json,
            error_json(core::AppErrorKind::PeerNotReachable));

  // Of the connected peers only stored helpers and verified contacts are asked.
  const auto seed = b_.scalar(
      "SELECT peer_id FROM bootstrap_nodes WHERE trust_level = "
      "'official_seed' LIMIT 1");
  // A is connected and has just supplied a catalogue, but that makes it neither a stored helper
  // nor a verified contact, so only the seed is asked.
  b_.party.h.port.node_.connected_peer_ids = {a_.party.peer_id, seed};
  // The callback above expects A as the peer and would fail for the seed. With none set, the
  // request to the seed fails instead.
  b_.party.h.port.peer_catalog = nullptr;
  auto results = b_.party.ok("request_bootstrap_catalog_from_connected_peers");
  ASSERT_TRUE(results.is_array());
  ASSERT_EQ(results.as_array().size(), 1U);
  EXPECT_EQ(str(results.as_array()[0].at("peer_id")), seed);
  // A peer that fails does not fail the command: its row carries null stats and the error text, so
  // other peers' results could still be returned.
  EXPECT_TRUE(results.as_array()[0].at("stats").is_null());
  EXPECT_EQ(str(results.as_array()[0].at("error")), "peer not reachable");
}

TEST_F(BootstrapCatalogFiles, AddBlockRemoveSummaryTestAndConnect) {
  auto& p = a_.party;
  // The spaces in front and the newline behind, as a pasted address may have, must be gone from
  // the stored form.
  auto probed =
      p.ok("add_probed_bootstrap_node",
           body({{"multiaddr", "  /ip4/127.0.0.1/tcp/4001/p2p/" + peer_of(key_of(5)) + "\n"}}));
  ASSERT_TRUE(probed.is_object());
  EXPECT_EQ(str(probed.at("multiaddrs").as_array()[0]),
            "/ip4/127.0.0.1/tcp/4001/p2p/" + peer_of(key_of(5)));
  // The peer is the helper already stored over TCP, but this QUIC address is refused as invalid.
  EXPECT_EQ(p.call("add_bootstrap_node",
                   body({{"multiaddr", "/ip4/203.0.113.9/udp/1/quic-v1/p2p/" + helper_},
                         {"trustLevel", "user_added"}}))
                .json,
            error_json(core::AppErrorKind::InvalidBootstrapNodeAddress));

  // Copied out as a plain string because later commands and queries need the id.
  const std::string loopback_id(probed.at("id").as_string());
  const auto helper_id =
      a_.scalar("SELECT id FROM bootstrap_nodes WHERE peer_id = '" + helper_ + "'");
  // Only a loopback address: nothing is dialled, a failure is counted.
  auto unreachable = p.ok("test_bootstrap_node", body({{"bootstrapNodeId", loopback_id}}));
  EXPECT_EQ(json::serialize(unreachable), R"({"reachable":false,"rtt_ms":null})");
  EXPECT_EQ(a_.scalar("SELECT failure_count FROM bootstrap_nodes WHERE id = '" + loopback_id + "'"),
            "1");
  // Run after the loopback test on purpose: this node has an address that may be dialled, so its
  // success counter rises and its route becomes the last successful one.
  auto reachable = p.ok("test_bootstrap_node", body({{"bootstrapNodeId", helper_id}}));
  EXPECT_EQ(reachable.at("reachable"), true);
  EXPECT_EQ(a_.scalar("SELECT success_count FROM bootstrap_nodes WHERE id = '" + helper_id + "'"),
            "1");
  auto calls = p.h.port.node_calls();
  // The whole entry must match and occur once, so a repeated dial or another form of the address
  // would fail.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "dial " + kAddr + helper_), 1);
  // This looks for the loopback address anywhere in an entry, so it catches other kinds of node
  // call too, not just dials.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const auto& c) { return c.find("127.0.0.1") != std::string::npos; }),
            0);
  // An unknown node id is answered with the same error kind as a bad address.
  EXPECT_EQ(p.call("test_bootstrap_node", body({{"bootstrapNodeId", "none"}})).json,
            error_json(core::AppErrorKind::InvalidBootstrapNodeAddress));

  auto summary = p.ok("get_bootstrap_network_summary");
  // A successful test dial leaves a route behind but does not count as being connected.
  EXPECT_EQ(summary.at("connected"), false);
  EXPECT_EQ(summary.at("private_bridge_count"), 0);
  EXPECT_EQ(str(summary.at("last_successful_route")), kAddr + helper_);

  // Every node is blocked: connecting reaches none and counts nothing.
  auto all = p.ok("list_bootstrap_nodes");
  // The list was taken before the loop and includes the built-in nodes, so blocking by its ids
  // covers every stored node.
  for (const auto& node : all.as_array()) {
    p.ok("block_bootstrap_node",
         body({{"bootstrapNodeId", std::string(node.at("id").as_string())}}));
  }
  EXPECT_EQ(p.ok("get_bootstrap_network_summary").at("public_bootstrap_count"), 0);
  // The two tests above already left one success and one failure, so the sum is compared with its
  // earlier value and not with zero.
  const auto counts = a_.scalar("SELECT SUM(success_count + failure_count) FROM bootstrap_nodes");
  EXPECT_EQ(p.ok("connect_bootstrap_nodes"), 0);
  EXPECT_EQ(a_.scalar("SELECT SUM(success_count + failure_count) FROM bootstrap_nodes"), counts);

  // A blocked node can still be removed. Removing it again is an error, so the command does not
  // pass over an id that is gone.
  p.ok("remove_bootstrap_node", body({{"bootstrapNodeId", loopback_id}}));
  EXPECT_EQ(p.call("remove_bootstrap_node", body({{"bootstrapNodeId", loopback_id}})).json,
            error_json(core::AppErrorKind::InvalidBootstrapNodeAddress));
}

}  // namespace
}  // namespace halvo::api

namespace halvo::api {
namespace {

// Calls the parser directly, with no profile or node, to pin how typed text turns into addresses
// to try.
TEST(ProbeCandidates, TypedAddresses) {
  struct Row {
    std::string typed;
    std::vector<std::string> candidates;  // empty: refused
  };
  // A host with a port gives a TCP candidate and then a QUIC one on the same port; the host's form
  // picks dns4, ip4 or ip6. Surrounding spaces and a plus sign before the port are accepted, and a
  // full multiaddress stays the single candidate. Port 65536 is one above the highest valid port.
  const Row rows[] = {
      {"node.example:4001", {"/dns4/node.example/tcp/4001", "/dns4/node.example/udp/4001/quic-v1"}},
      {" 203.0.113.7:+443 ", {"/ip4/203.0.113.7/tcp/443", "/ip4/203.0.113.7/udp/443/quic-v1"}},
      {"[2001:db8::1]:4001", {"/ip6/2001:db8::1/tcp/4001", "/ip6/2001:db8::1/udp/4001/quic-v1"}},
      {"/ip4/203.0.113.7/tcp/1", {"/ip4/203.0.113.7/tcp/1"}},
      {"/ip4/nope", {}},
      {"", {}},
      {":4001", {}},
      {"node.example:", {}},
      {"node.example:65536", {}},
      {"node.example:40x1", {}},
      {"node.example", {}},
  };
  for (const auto& row : rows) {
    auto got = probe_candidates(row.typed);
    if (row.candidates.empty()) {
      // The error may be read only when there is no value, so this has to be a fatal check.
      ASSERT_FALSE(got) << row.typed;
      EXPECT_EQ(got.error().kind(), core::AppErrorKind::InvalidBootstrapNodeAddress);
    } else {
      ASSERT_TRUE(got) << row.typed;
      // Comparing whole vectors pins the order as well, which decides what a probe tries first.
      EXPECT_EQ(*got, row.candidates) << row.typed;
    }
  }
}

TEST_F(BootstrapCatalogFiles, ProbeTriesCandidatesInOrder) {
  auto& port = a_.party.h.port;
  // Only the QUIC candidate has a successful answer, so the TCP probe has to fail and the command
  // has to move on to the second candidate.
  port.probe_answers = {
      {"/dns4/node.example/udp/4001/quic-v1",
       NodeProbe{helper_, "halvo/1", true, false, "/dns4/node.example/udp/4001/quic-v1"}}};
  auto probed = a_.party.ok("probe_bootstrap_node", body({{"address", "node.example:4001"}}));
  // The last field is the observed address with /p2p/ and the peer id appended, a form that
  // add_probed_bootstrap_node can take.
  EXPECT_EQ(
      json::serialize(probed),
      R"({"peer_id":")" + helper_ +
          R"(","agent_version":"halvo/1","reachable":true,"is_halvo_bootstrap":true,)"
          R"("supports_relay":false,"observed_multiaddr":"/dns4/node.example/udp/4001/quic-v1",)"
          R"("multiaddr_with_peer":"/dns4/node.example/udp/4001/quic-v1/p2p/)" +
          helper_ + R"("})");
  auto calls = port.node_calls();
  // Guards the index below: with fewer than two calls, size() - 2 would wrap around to a huge
  // number.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "probe /dns4/node.example/tcp/4001");

  // Now TCP fails with an address error and QUIC has no answer. The two failures are of different
  // kinds, so the result shows which one is reported.
  port.probe_answers = {
      {"/dns4/node.example/tcp/4001", core::fail(core::AppErrorKind::InvalidBootstrapNodeAddress)}};
  EXPECT_EQ(a_.party.call("probe_bootstrap_node", body({{"address", "node.example:4001"}})).json,
            error_json(core::AppErrorKind::PeerNotReachable));  // the last error wins
  // Counted just before the malformed address, because the earlier probes have already added
  // calls.
  const auto before = port.node_calls().size();
  EXPECT_EQ(a_.party.call("probe_bootstrap_node", body({{"address", "node.example:"}})).json,
            error_json(core::AppErrorKind::InvalidBootstrapNodeAddress));
  EXPECT_EQ(port.node_calls().size(), before);  // refused without asking the node
}

}  // namespace
}  // namespace halvo::api
