// Where the migrations start, what a repeated run changes, the per-open maintenance and the
// built-in seed rows.
#include "storage/migrations.h"

#include <chrono>

#include <gtest/gtest.h>

#include "core/time.h"
#include "storage/db.h"
#include "storage/migrations_internal.h"
#include "storage/seed_nodes.h"
#include "storage/store_fixture.h"

namespace halvo::storage {
namespace {

using testing::RawDb;
using testing::TempDir;

// A well-formed peer id: the per-open maintenance deletes routes without a canonical form.
const std::string kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

TEST(MigrationStart, StoredVersionTextPicksTheFirstStep) {
  struct Case {
    std::optional<std::string> stored;
    int first_step;
    std::int64_t stamp;
  };
  // The stored number is held between 1 and 27 to give the first step, and the stamp is the larger
  // of 27 and the stored number: "12" gives 12 and 27, "40" gives 27 and 40. One leading plus sign
  // is accepted, but blanks, trailing characters and overflow make the text unreadable, and then
  // the run starts at step 1, as it does when nothing is stored.
  const Case cases[] = {
      {std::nullopt, 1, 27},
      {"", 1, 27},
      {"1", 1, 27},
      {"0", 1, 27},
      {"-3", 1, 27},
      {"2", 2, 27},
      {"12", 12, 27},
      {"+5", 5, 27},
      {"26", 26, 27},
      {"27", 27, 27},
      {"40", 27, 40},
      {"5 ", 1, 27},
      {" 5", 1, 27},
      {"5x", 1, 27},
      {"five", 1, 27},
      {"-", 1, 27},
      {"+", 1, 27},
      {"+-5", 1, 27},
      {"99999999999999999999", 1, 27},  // overflows 64 bits
  };
  for (const auto& c : cases) {
    const auto start = migration_start(c.stored);
    EXPECT_EQ(start.first_step, c.first_step) << c.stored.value_or("<absent>");
    EXPECT_EQ(start.stamp_version, c.stamp) << c.stored.value_or("<absent>");
  }
}

// A database at a version stamp, with every step before it applied.
void build_at_version(const std::filesystem::path& dir, int version) {
  // A failed ASSERT in this helper ends the helper alone, not the calling test, which then goes on
  // with a half-built file.
  auto storage = open_database_file(dir / "halvo.sqlite3");
  ASSERT_TRUE(storage);
  ASSERT_TRUE(run_base_schema(*storage));
  // Stops short of the given version: for 12, steps 1 to 11 run and step 12 is left to the open
  // under test. The second condition lets a caller name a version beyond the last step.
  for (int step = 1; step < version && step <= kLastMigrationStep; ++step) {
    ASSERT_TRUE(run_migration_step(*storage, step));
  }
  ASSERT_TRUE(storage->set_app_meta("database_schema_version", std::to_string(version)));
}

TEST(RunMigrations, StepsBeforeTheStoredVersionDoNotRun) {
  TempDir tmp;
  build_at_version(tmp.path(), 12);
  {
    // The raw connection has its own block so that it is closed before open_db works on the file.
    RawDb raw(tmp.path() / "halvo.sqlite3");
    // Traces that show whether earlier steps ran again: step 1 would recreate this table, and
    // step 12 must add only the columns that are missing.
    raw.exec("DROP TABLE relay_reservations;");
    raw.exec("ALTER TABLE contact_peer_routes ADD COLUMN signed_at TEXT;");
  }
  auto opened = open_db(tmp.path());
  ASSERT_TRUE(opened) << opened.error().debug();
  RawDb raw(tmp.path() / "halvo.sqlite3");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'relay_reservations'"),
            "0");
  // One column was added by hand and two come from step 12. SQLite rejects ADD COLUMN for a name
  // that exists, so the step has to look before it adds signed_at.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM pragma_table_info('contact_peer_routes') "
                       "WHERE name IN ('signed_at', 'expires_at', 'received_at')"),
            "3");
  EXPECT_EQ(raw.scalar("SELECT value FROM app_meta WHERE key = 'database_schema_version'"), "27");
}

TEST(RunMigrations, NewerVersionRunsNoStepAndKeepsItsNumber) {
  TempDir tmp;
  build_at_version(tmp.path(), 27);
  {
    // Imitates a file last used by a newer program: stamp 31 is above 27, and the dropped table
    // serves as a trace of any step that runs.
    RawDb raw(tmp.path() / "halvo.sqlite3");
    raw.exec(
        "DROP TABLE proxies; UPDATE app_meta SET value = '31' WHERE key = "
        "'database_schema_version';");
  }
  ASSERT_TRUE(open_db(tmp.path()));
  RawDb raw(tmp.path() / "halvo.sqlite3");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'proxies'"), "0");
  // The stamp must not be lowered to 27, or the file would lose the record of the newer schema it
  // holds.
  EXPECT_EQ(raw.scalar("SELECT value FROM app_meta WHERE key = 'database_schema_version'"), "31");
}

TEST(RunMigrations, FirstRunStampsEveryVersionWithOneTime) {
  TempDir tmp;
  ASSERT_TRUE(open_db(tmp.path()));
  RawDb raw(tmp.path() / "halvo.sqlite3");
  // These are written out as literals, so a version bump has to be repeated here. The schema
  // number is also expected in the cases of MigrationStart, and the program version in the rerun
  // test.
  const std::pair<const char*, const char*> stamps[] = {
      {"app_version", "1.26.60"},
      {"database_schema_version", "27"},
      {"protocol_version", "halvo-p2pmsg/1.3"},
      {"backup_format_version", "2"},
      {"crypto_suite_version", "x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2"},
  };
  for (const auto& [key, value] : stamps) {
    EXPECT_EQ(raw.scalar(std::string("SELECT value FROM app_meta WHERE key = '") + key + "'"),
              value)
        << key;
  }
  const auto started = raw.scalar("SELECT value FROM app_meta WHERE key = 'last_started_at'");
  EXPECT_EQ(raw.scalar("SELECT value FROM app_meta WHERE key = 'created_at'"), started);
  // A single distinct value over all rows shows that the run reads the clock once and uses that
  // time for every stamp.
  EXPECT_EQ(raw.scalar("SELECT COUNT(DISTINCT updated_at) FROM app_meta"), "1");
  ASSERT_TRUE(core::parse_rfc3339(started));
  EXPECT_TRUE(started.ends_with("+00:00")) << started;
}

// Runs the migrations directly on a file, once in SetUp and again on each rerun(). Each run opens
// its own connection and closes it on return, so tests can alter the rows in between through a raw
// connection.
class RerunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto storage = open_database_file(db());
    ASSERT_TRUE(storage);
    ASSERT_TRUE(run_migrations(*storage));
  }
  std::filesystem::path db() const { return tmp_.path() / "halvo.sqlite3"; }
  // A second process start: the migrations run again on the same file.
  void rerun() {
    auto storage = open_database_file(db());
    ASSERT_TRUE(storage);
    auto result = run_migrations(*storage);
    ASSERT_TRUE(result) << result.error().debug();
  }
  // A time relative to the real clock, because run_migrations is given no clock here and judges
  // expiry by the current time.
  static std::string at(std::chrono::seconds offset) {
    return core::format_rfc3339(std::chrono::system_clock::now() + offset);
  }
  TempDir tmp_;
};

TEST_F(RerunTest, RestampsButKeepsCreationTimeAndUnchangedSeeds) {
  {
    // Puts recognisable marks into the rows, so that after the rerun a surviving mark means "left
    // alone" and a missing one means "rewritten".
    RawDb raw(db());
    raw.exec(
        "UPDATE app_meta SET value = 'old', updated_at = 'old' WHERE key IN "
        "('last_started_at', 'app_version');"
        "UPDATE app_meta SET value = '2020-01-01T00:00:00+00:00' WHERE key = 'created_at';"
        "UPDATE bootstrap_nodes SET updated_at = 'untouched';");
  }
  rerun();
  RawDb raw(db());
  EXPECT_NE(raw.scalar("SELECT value FROM app_meta WHERE key = 'last_started_at'"), "old");
  EXPECT_EQ(raw.scalar("SELECT value FROM app_meta WHERE key = 'app_version'"), "1.26.60");
  EXPECT_EQ(raw.scalar("SELECT value FROM app_meta WHERE key = 'created_at'"),
            "2020-01-01T00:00:00+00:00");
  // All four seed rows keep the mark: a seed equal to its stored row is not written again, not
  // even to refresh its time.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM bootstrap_nodes WHERE updated_at = 'untouched'"), "4");
}

TEST_F(RerunTest, PrunesExpiredSignedRoutesAndLeasesOnly) {
  {
    RawDb raw(db());
    // One second ago is enough, since the rerun reads the clock later than this line.
    const std::string past = at(std::chrono::seconds(-1));
    const std::string future = at(std::chrono::seconds(3600));
    // Two conditions must meet for a route to go: it comes from signed presence and its expiry has
    // passed. "open-ended" has no expiry, "later" has an hour left, and "invite-old" is past its
    // time but comes from an invite, so these three stay.
    raw.exec(
        "INSERT INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, "
        "created_at, updated_at, expires_at) VALUES "
        "('expired', 'c', '" +
        kPeer + "', '/ip4/192.0.2.1/tcp/1', 'signed_presence', 't', 't', '" + past +
        "'),"
        "('open-ended', 'c', '" +
        kPeer +
        "', '/ip4/192.0.2.1/tcp/2', 'signed_presence', 't', 't', NULL),"
        "('later', 'c', '" +
        kPeer + "', '/ip4/192.0.2.1/tcp/3', 'signed_presence', 't', 't', '" + future +
        "'),"
        "('invite-old', 'c', '" +
        kPeer + "', '/ip4/192.0.2.1/tcp/4', 'invite', 't', 't', '" + past + "');");
    // The values are given by position, with the peer id first and the expiry third. Adding a
    // column to this table breaks the statement.
    raw.exec("INSERT INTO contact_presence_leases VALUES ('gone', 't', '" + past +
             "'), ('live', 't', '" + future + "');");
  }
  rerun();
  RawDb raw(db());
  EXPECT_EQ(raw.scalar("SELECT group_concat(id, ' ') FROM (SELECT id FROM contact_peer_routes "
                       "ORDER BY id)"),
            "invite-old later open-ended");
  EXPECT_EQ(raw.scalar("SELECT group_concat(peer_id) FROM contact_presence_leases"), "live");
}

TEST_F(RerunTest, SeedsNeverOverrideUserBlockedOrChangedRows) {
  // The test puts each seed into a different state, so it relies on there being exactly four; a
  // new seed changes this number and the total at the end.
  const auto seeds = embedded_seed_nodes();
  ASSERT_EQ(seeds.size(), 4u);
  {
    RawDb raw(db());
    // Seed 0: a stale copy of the seed (old name): refreshed.
    raw.exec(
        "UPDATE bootstrap_nodes SET node_name = 'old name', updated_at = 'stale' "
        "WHERE id = '" +
        std::string(seeds[0].id) + "';");
    // Seed 1: blocked by the user: left alone even though it differs.
    raw.exec(
        "UPDATE bootstrap_nodes SET node_name = 'blocked name', blocked_at = 'now' "
        "WHERE id = '" +
        std::string(seeds[1].id) + "';");
    // Seed 2: replaced by a row the user added for the same peer: no seed row comes back.
    raw.exec("DELETE FROM bootstrap_nodes WHERE id = '" + std::string(seeds[2].id) + "';");
    raw.exec(
        "INSERT INTO bootstrap_nodes (id, peer_id, node_name, multiaddrs_json, trust_level, "
        "source, created_at, updated_at) VALUES ('mine', '" +
        std::string(seeds[2].peer_id) + "', 'my node', '[]', 'user', 'manual', 't', 't');");
    // Seed 3: descriptor lost: refreshed; a NULL node name alone would not count.
    raw.exec("UPDATE bootstrap_nodes SET descriptor_json = NULL WHERE id = '" +
             std::string(seeds[3].id) + "';");
    // The retired seed, untouched since it was shipped: removed.
    raw.exec(
        "INSERT INTO bootstrap_nodes (id, peer_id, multiaddrs_json, trust_level, source, "
        "created_at, updated_at) VALUES ('" +
        std::string(kRetiredSeedId) +
        "', 'retired-peer', '[]', 'official_seed', 'embedded_seed', 't', 't');");
  }
  rerun();
  RawDb raw(db());
  auto field = [&](std::string_view id, const char* column) {
    return raw.scalar(std::string("SELECT ") + column + " FROM bootstrap_nodes WHERE id = '" +
                      std::string(id) + "'");
  };
  EXPECT_EQ(field(seeds[0].id, "node_name"), seeds[0].node_name);
  // The refresh also renews the time of the row, unlike the unchanged seeds in the test above,
  // which keep theirs.
  EXPECT_NE(field(seeds[0].id, "updated_at"), "stale");
  EXPECT_EQ(field(seeds[1].id, "node_name"), "blocked name");
  EXPECT_EQ(field(seeds[2].id, "node_name"), "<none>");
  EXPECT_EQ(field("mine", "node_name"), "my node");
  // A column that is still NULL would read "<null>", so the opening brace shows that the
  // descriptor was restored.
  EXPECT_EQ(field(seeds[3].id, "descriptor_json").substr(0, 1), "{");
  EXPECT_EQ(field(kRetiredSeedId, "id"), "<none>");
  // Seeds 0, 1 and 3 plus the user's own row make four; the peer of seed 2 is held by "mine", and
  // the retired seed is gone.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM bootstrap_nodes"), "4");
}

TEST(SeedNodes, FreshDatabaseHoldsTheFourSeedsWithTheirDescriptors) {
  TempDir tmp;
  ASSERT_TRUE(open_db(tmp.path()));
  RawDb raw(tmp.path() / "halvo.sqlite3");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM bootstrap_nodes WHERE trust_level = 'official_seed' "
                       "AND source = 'embedded_seed' AND success_count = 0"),
            "4");
  const auto& seed = embedded_seed_nodes()[0];
  // The expected text below has one TURN address, so it fits only a seed with exactly one.
  ASSERT_EQ(seed.turn_urls.size(), 1u);
  EXPECT_EQ(raw.scalar("SELECT multiaddrs_json FROM bootstrap_nodes WHERE id = '" +
                       std::string(seed.id) + "'"),
            seed.multiaddrs_json);
  // Compact, members in byte order of their names, the TURN endpoint last.
  const std::string expected =
      R"({"capabilities":["store_and_forward"],"created_at":"2026-05-25T00:00:00Z",)"
      R"("expires_at":"2099-01-01T00:00:00Z","mailbox_retention":{"max_message_blob_bytes":65536,)"
      R"("max_pending_messages_per_recipient":256,"message_ttl_seconds":86400,)"
      R"("signal_ttl_seconds":210},"multiaddrs":["/dns4/seed-eu1.nodes.halvo.example/tcp/4001/p2p/)"
      R"(12D3KooWDm5e4Xwv9crZR19aMCYdAY5QScuugpWD8MnUGPc9dArx","/dns4/seed-eu1.nodes.halvo.example/)"
      R"(tcp/443/wss/p2p/12D3KooWDm5e4Xwv9crZR19aMCYdAY5QScuugpWD8MnUGPc9dArx","/dns4/)"
      R"(seed-eu1.nodes.halvo.example/udp/4001/quic-v1/p2p/)"
      R"(12D3KooWDm5e4Xwv9crZR19aMCYdAY5QScuugpWD8MnUGPc9dArx"],"node_name":"Halvo EU 1",)"
      R"("peer_id":"12D3KooWDm5e4Xwv9crZR19aMCYdAY5QScuugpWD8MnUGPc9dArx",)"
      R"("record_type":"halvo_bootstrap_node","record_version":1,"turn_endpoints":[)"
      R"({"priority":100,"urls":["turn:seed-eu1.nodes.halvo.example:3478?transport=udp"]}]})";
  // The descriptor is compared byte for byte, so spacing and member order are part of the check,
  // not just the content.
  EXPECT_EQ(raw.scalar("SELECT descriptor_json FROM bootstrap_nodes WHERE id = '" +
                       std::string(seed.id) + "'"),
            expected);
  // A seed without a TURN address still has the member, as an empty array. The searched text
  // includes the closing brace, which shows that it is the last member here too.
  EXPECT_NE(raw.scalar("SELECT descriptor_json FROM bootstrap_nodes WHERE id = '" +
                       std::string(embedded_seed_nodes()[1].id) + "'")
                .find(R"("turn_endpoints":[]})"),
            std::string::npos);
}

TEST(DedupeContactRoutes, DeletesOnlyRoutesWithoutACanonicalForm) {
  TempDir tmp;
  auto storage = open_db(tmp.path());
  ASSERT_TRUE(storage);
  const std::string& peer = kPeer;
  struct Row {
    const char* id;
    std::string peer_id;
    std::string multiaddr;
    bool kept;
  };
  // A route is kept when its address normalises for its peer, whether plain, ending in the peer's
  // own id, or passing through a relay. The last four fail for different reasons: unreadable text,
  // a loopback address, no transport, and a peer id that is not valid.
  const std::vector<Row> rows{
      {"public", peer, "/ip4/192.0.2.1/tcp/1", true},
      {"bound", peer, "/ip4/192.0.2.1/tcp/2/p2p/" + peer, true},
      {"circuit", peer,
       "/ip4/192.0.2.9/tcp/4001/p2p/12D3KooWGzh5s7ZXsiB6SK4Lh3TjnMEWL4jTxQ9sxsWL4y6u2kCE/"
       "p2p-circuit",
       true},
      {"garbage", peer, "garbage", false},
      {"loopback", peer, "/ip4/127.0.0.1/tcp/1", false},
      {"no transport", peer, "/ip4/192.0.2.1", false},
      {"bad peer", "p", "/ip4/192.0.2.1/tcp/3", false},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(storage->execute(
        "INSERT INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, "
        "created_at, updated_at) VALUES (?1, 'c', ?2, ?3, 'invite', 't', 't')",
        {std::string(row.id), row.peer_id, row.multiaddr}));
  }
  // The return value is the number of deleted rows, here the four marked as not kept.
  EXPECT_EQ(storage->dedupe_contact_routes(), 4);
  std::string kept;
  // Builds "public,bound,circuit," with a trailing comma, which the query below matches by
  // appending one. Rows are inserted in table order, so ordering by rowid gives the same sequence.
  for (const auto& row : rows)
    kept += row.kept ? std::string(row.id) + "," : "";
  RawDb raw(tmp.path() / "halvo.sqlite3");
  EXPECT_EQ(raw.scalar("SELECT group_concat(id, ',') || ',' FROM (SELECT id FROM "
                       "contact_peer_routes ORDER BY rowid)"),
            kept);
  // Rows the normaliser accepts stay as they were stored, not rewritten.
  EXPECT_EQ(raw.scalar("SELECT multiaddr FROM contact_peer_routes WHERE id = 'public'"),
            "/ip4/192.0.2.1/tcp/1");

  // A normaliser given to the call replaces the standard one for that call only.
  EXPECT_EQ(storage->dedupe_contact_routes(
                [](std::string_view, std::string_view) -> std::optional<std::string> {
                  // Refusing each address removes the three routes that the standard normaliser
                  // had kept.
                  return std::nullopt;
                }),
            3);
  // A route that the standard normaliser accepts. If the refusing one were still in force, the
  // last call would delete it and return 1 instead of 0.
  ASSERT_TRUE(storage->execute(
      "INSERT INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, created_at, "
      "updated_at) VALUES ('again', 'c', ?1, '/ip4/192.0.2.1/tcp/5', 'invite', 't', 't')",
      {peer}));
  EXPECT_EQ(storage->dedupe_contact_routes(), 0);
}

// The normaliser given to open_db is the one the per-open maintenance runs; the next migrating
// open without one is back to the standard normaliser.
TEST(DedupeContactRoutes, OpenDbRunsTheNormaliserItIsGiven) {
  TempDir tmp;
  // Opens the database, adds one route and closes it again on return. The first call also creates
  // and migrates the file, and its maintenance has run before the route is inserted.
  const auto add_route = [&](const char* id) {
    auto storage = open_db(tmp.path());
    ASSERT_TRUE(storage);
    ASSERT_TRUE(storage->execute(
        "INSERT INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, "
        "created_at, updated_at) VALUES (?1, 'c', ?2, '/ip4/192.0.2.1/tcp/1', 'invite', 't', 't')",
        {id, kPeer}));
  };
  // Reads through a raw connection, so looking at the routes does not itself trigger any
  // maintenance.
  const auto route_ids = [&] {
    RawDb raw(tmp.path() / "halvo.sqlite3");
    return raw.scalar("SELECT group_concat(id, ',') FROM contact_peer_routes");
  };
  add_route("a");
  std::vector<std::string> seen;
  // Records each address it is asked about and refuses it. It holds seen by reference, so that
  // vector has to outlive every open that may use these options.
  const OpenOptions rejecting{
      [&seen](std::string_view multiaddr, std::string_view) -> std::optional<std::string> {
        seen.emplace_back(multiaddr);
        return std::nullopt;
      }};
  // The directory has already been migrated in this process. Forgetting it makes the next open run
  // the migrations and the maintenance again, and with them the normaliser passed in.
  ASSERT_TRUE(migration_registry_forget(tmp.path()));
  ASSERT_TRUE(open_db(tmp.path(), rejecting));
  EXPECT_EQ(seen, std::vector<std::string>{"/ip4/192.0.2.1/tcp/1"});
  // group_concat over no rows is NULL, which scalar() shows as "<null>": route "a" has been
  // deleted.
  EXPECT_EQ(route_ids(), "<null>");

  add_route("b");
  ASSERT_TRUE(migration_registry_forget(tmp.path()));
  ASSERT_TRUE(open_db(tmp.path()));
  EXPECT_EQ(route_ids(), "b");
  // The count is still 1, so the refusing normaliser was not called again by the later opens, and
  // route "b" was judged by the standard one.
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace halvo::storage
