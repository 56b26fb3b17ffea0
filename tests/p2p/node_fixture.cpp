/*
 * Supplies repeatable peers, addresses and times, and a throwaway profile on disk that tests fill
 * with rows. The row writers assemble SQL text and pass it to exec, which opens the database for
 * that one batch, so the fixture holds no connection while a node uses the same folder. Contacts
 * go in before their routes, because a route looks up its contact by peer id.
 */
#include "node_fixture.h"

#include <atomic>
#include <random>

#include "address/keys.h"
#include "core/time.h"
#include "core/uuid.h"
#include "storage/db.h"

namespace halvo::p2p::testing {

address::PeerId test_peer(int n) {
  address::PublicKey::Ed25519Bytes key{};
  // The seed fills the two lowest bytes, so seeds 0 to 65535 give distinct keys: 300 becomes 44
  // and 1.
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  key[31] = 0x33;
  return address::PeerId::from_public_key(address::PublicKey::from_ed25519(key));
}

address::Multiaddr ma(const std::string& text) {
  auto parsed = address::Multiaddr::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  // After a failed parse the test goes on with a default address, which is also what keeps the
  // lists built from this at full length.
  return parsed ? *parsed : address::Multiaddr{};
}

std::vector<address::Multiaddr> mas(const std::vector<std::string>& list) {
  std::vector<address::Multiaddr> out;
  for (const auto& t : list) {
    out.push_back(ma(t));
  }
  return out;
}

std::vector<std::string> texts(const std::vector<address::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    out.push_back(a.to_string());
  }
  return out;
}

std::chrono::system_clock::time_point test_time(std::int64_t seconds) {
  // The base is a fixed instant, so test_time(90) is 10:01:30 on every run.
  return *core::parse_rfc3339("2026-03-01T10:00:00+00:00") + std::chrono::seconds(seconds);
}

namespace {
std::filesystem::path fresh_dir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The counter separates folders within one process, and the random number separates test
  // processes running side by side.
  auto dir = std::filesystem::temp_directory_path() /
             ("halvo-p2p-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}
}  // namespace

ProfileStore::ProfileStore() : dir_(fresh_dir()) {
  auto db = storage::open_db(dir_);
  // A constructor can't use the ASSERT macros, which return from the function, hence EXPECT and
  // the check before the handle is used.
  EXPECT_TRUE(db.has_value());
  // The first open of a profile stores the built-in seed nodes; the tests start without them.
  if (db) {
    EXPECT_TRUE(db->execute_batch("DELETE FROM bootstrap_nodes").has_value());
  }
}

ProfileStore::~ProfileStore() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(dir_, ec);
}

void ProfileStore::exec(const std::string& sql) {
  auto db = storage::open_db(dir_);
  // A failed ASSERT leaves only this function; the calling test is marked failed but carries on.
  ASSERT_TRUE(db.has_value());
  auto done = db->execute_batch(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
}

// The id also forms the public key, so contact "c1" has key "pk-c1", and chat member or outbox
// rows meant for it must use that text.
void ProfileStore::add_contact(const std::string& id, const address::PeerId& peer) {
  exec(
      "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
      "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('" +
      id + "', 'enc', '" + peer.to_string() + "', 'pk-" + id +
      "', 'fp', '[]', 'verified', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
}

void ProfileStore::add_route(const address::PeerId& peer, const std::string& multiaddr,
                             const std::string& source, const std::string& blocked_until) {
  const std::string blocked = blocked_until.empty() ? "NULL" : "'" + blocked_until + "'";
  // The contact id comes from a subquery on the peer id, which yields NULL when no such contact
  // has been added.
  exec(
      "INSERT INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, "
      "blocked_until, created_at, updated_at) VALUES ('" +
      core::new_uuid_v4() + "', (SELECT id FROM contacts WHERE peer_id = '" + peer.to_string() +
      "'), '" + peer.to_string() + "', '" + multiaddr + "', '" + source + "', " + blocked +
      ", '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
}

void ProfileStore::add_bootstrap(const std::string& id, const address::PeerId& peer,
                                 const std::vector<std::string>& addrs,
                                 const std::string& extra_json) {
  std::string json = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    // The comma goes before every item but the first, so a and b become ["a","b"] and an empty
    // list stays [].
    json += (i ? ",\"" : "\"") + addrs[i] + "\"";
  }
  json += "]";
  // The quotes are part of the value, so that an empty argument becomes a real SQL NULL and not
  // the text 'NULL'.
  const std::string descriptor = extra_json.empty() ? "NULL" : "'" + extra_json + "'";
  exec(
      "INSERT INTO bootstrap_nodes (id, peer_id, multiaddrs_json, trust_level, source, "
      "descriptor_json, created_at, updated_at) VALUES ('" +
      id + "', '" + peer.to_string() + "', '" + json + "', 'user_added', 'user_added', " +
      descriptor + ", '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
}

void ProfileStore::set_policy(const std::string& text) {
  // REPLACE lets a test set the policy again over an existing row.
  exec("INSERT OR REPLACE INTO app_meta (key, value, updated_at) VALUES ('connect_policy', '" +
       text + "', '2026-03-01T10:00:00+00:00')");
}

}  // namespace halvo::p2p::testing
