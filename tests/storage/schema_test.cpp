// The schema a database ends with, whatever version it starts from, compared with the
// transcribed final shape; and the constraints the store relies on.
#include <sqlite3.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/migrations.h"
#include "storage/migrations_internal.h"
#include "storage/schema.h"
#include "storage/schema_expected.h"
#include "storage/store_fixture.h"

namespace halvo::storage {
namespace {

using testing::RawDb;
using testing::TempDir;

// The text form of a database's structure, filled by read_shape and compared with the expected
// lists in expect_final_shape. Indexes made by CREATE INDEX are kept by name. UNIQUE constraints
// are kept by table and columns instead, because SQLite picks the name of the index behind them.
// Primary key indexes appear in neither.
struct SchemaShape {
  // Table name to its columns in declared order, so two swapped columns count as a difference.
  std::map<std::string, std::vector<std::string>> tables;
  std::map<std::string, std::pair<std::string, std::string>> indexes;  // name -> (table, cols)
  // Entries have the form "table|col1,col2".
  std::set<std::string> uniques;
};

// Runs one statement and returns its result as text. SQL NULL and the empty string both come back
// as "", so a query that must tell them apart has to do so in its SQL. If the prepare fails, the
// failure is recorded without stopping the test, stmt stays null, the loop body is not entered and
// the caller gets no rows.
std::vector<std::vector<std::string>> rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  std::vector<std::vector<std::string>> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // The text belongs to the statement and is valid just until the next step or finalize, so it
      // is copied into a std::string here. A NULL cell gives a null pointer, which std::string
      // must not be built from.
      const auto* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return out;
}

// Joins an index's key columns in index order, for example "chat,time DESC". It uses index_xinfo
// because index_info does not report the sort direction. In a result row, r[2] is the column name,
// r[3] the descending flag and r[5] the key flag.
std::string index_columns(sqlite3* db, const std::string& index) {
  std::string cols;
  for (const auto& r : rows(db, fmt::format("PRAGMA index_xinfo('{}')", index))) {
    // index_xinfo also lists what SQLite appends to an index entry to find the table row, such as
    // the rowid. Without this check those extras would end up in the column list.
    if (r[5] != "1") {
      continue;  // not a key column
    }
    if (!cols.empty()) {
      cols += ',';
    }
    cols += r[2] + (r[3] == "1" ? " DESC" : "");
  }
  return cols;
}

// Walks the tables and, for each, its columns and then its indexes. The result depends on the
// catalogue and not on the stored rows, so a fresh and an upgraded database can be held against
// the same expectation.
SchemaShape read_shape(sqlite3* db) {
  SchemaShape shape;
  // Names starting with sqlite_ are reserved for SQLite's own tables, which are not part of the
  // schema under test.
  for (const auto& t : rows(db,
                            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                            "LIKE 'sqlite_%' ORDER BY name")) {
    const std::string& table = t[0];
    auto& cols = shape.tables[table];
    for (const auto& c : rows(db, fmt::format("PRAGMA table_info('{}')", table))) {
      // The parts are name, type, NOT NULL flag, default and primary key position. A column
      // declared "id TEXT PRIMARY KEY" reads "id|TEXT|0||1". The default is SQL source text, so no
      // default leaves the part empty while DEFAULT '' shows the two quotes.
      cols.push_back(fmt::format("{}|{}|{}|{}|{}", c[1], c[2], c[3], c[4], c[5]));
    }
    for (const auto& i : rows(db, fmt::format("PRAGMA index_list('{}')", table))) {
      const std::string& name = i[1];
      const std::string& origin = i[3];
      // index_list gives the origin as "c" for CREATE INDEX, "u" for a UNIQUE constraint and "pk"
      // for a primary key. The last is skipped because the key position is already in the column
      // text.
      if (origin == "c") {
        // Uniqueness is expected to come from table constraints, so a CREATE UNIQUE INDEX is
        // reported here. SchemaShape has no field for it, and the comparison later would not
        // notice.
        EXPECT_EQ(i[2], "0") << name << " must not be unique";
        shape.indexes[name] = {table, index_columns(db, name)};
      } else if (origin == "u") {
        shape.uniques.insert(table + "|" + index_columns(db, name));
      }
    }
  }
  return shape;
}

// The profile's tables and indexes followed by our own additions.
template <class T>
std::vector<T> with_own(const std::vector<T>& parts, const std::vector<T>& own) {
  // Works on a copy, so the expected list passed in stays unchanged.
  std::vector<T> all = parts;
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

// Reads the file through a connection of its own and compares tables, indexes, unique constraints,
// triggers and the version stamp. An ASSERT in here returns from this function alone; the calling
// test carries on, though it is marked as failed.
void expect_final_shape(const std::filesystem::path& file) {
  RawDb raw(file);
  const SchemaShape shape = read_shape(raw.get());
  const auto tables = with_own(testing::expected_tables(), testing::expected_own_tables());
  // The loop below looks up expected names and so cannot see a surplus table. Equal counts
  // together with every distinct expected name being found rule one out. The indexes are checked
  // in the same way.
  ASSERT_EQ(shape.tables.size(), tables.size());
  for (const auto& expected : tables) {
    auto found = shape.tables.find(std::string(expected.name));
    ASSERT_NE(found, shape.tables.end()) << expected.name;
    const std::vector<std::string> want(expected.columns.begin(), expected.columns.end());
    // Compares whole vectors, so a missing, extra, changed or reordered column fails.
    EXPECT_EQ(found->second, want) << "columns of " << expected.name;
  }
  const auto indexes = with_own(testing::expected_indexes(), testing::expected_own_indexes());
  EXPECT_EQ(shape.indexes.size(), indexes.size());
  for (const auto& expected : indexes) {
    auto found = shape.indexes.find(std::string(expected.name));
    ASSERT_NE(found, shape.indexes.end()) << expected.name;
    EXPECT_EQ(found->second.first, expected.table) << expected.name;
    EXPECT_EQ(found->second.second, expected.columns) << expected.name;
  }
  const std::set<std::string> uniques(testing::expected_unique_constraints().begin(),
                                      testing::expected_unique_constraints().end());
  // Both sides are sets, so the order in which constraints were declared or listed does not
  // matter.
  EXPECT_EQ(shape.uniques, uniques);
  std::vector<std::string> triggers;
  for (const auto& t : rows(raw.get(),
                            "SELECT name || '|' || tbl_name FROM sqlite_master WHERE type = "
                            "'trigger' ORDER BY name")) {
    triggers.push_back(t[0]);
  }
  const auto& own_triggers = testing::expected_own_triggers();
  // Unlike the constraints, triggers are compared as ordered lists. The query sorts by name, so
  // the expected list must be in that order too, with entries written "trigger|table".
  EXPECT_EQ(triggers, std::vector<std::string>(own_triggers.begin(), own_triggers.end()));
  // Adding a migration means raising this stamp together with the end of the range that
  // UpgradeFromStamp is instantiated with.
  EXPECT_EQ(raw.scalar("SELECT value FROM app_meta WHERE key = 'database_schema_version'"), "27");
}

TEST(Schema, FreshDatabaseHasTheFinalShape) {
  TempDir tmp;
  ASSERT_TRUE(open_db(tmp.path()));
  expect_final_shape(tmp.path() / "halvo.sqlite3");
}

// A database as an older program left it at each version stamp: the base schema plus the steps
// before that version. Opening it must end in the same final shape.
class UpgradeFromStamp : public ::testing::TestWithParam<int> {};

// Builds the old database by hand, then opens it in the normal way. With stamp 3, steps 1 and 2
// run and "3" is written, which leaves step 3 and later to open_db. Stamps 0 and 1 both run no
// step and differ in whether the stamp is written.
TEST_P(UpgradeFromStamp, EndsInTheFinalShape) {
  const int stamp = GetParam();  // 0: no stamp at all
  TempDir tmp;
  {
    // The inner scope ends this storage object before open_db works on the same file.
    auto storage = open_database_file(tmp.path() / "halvo.sqlite3");
    ASSERT_TRUE(storage);
    ASSERT_TRUE(run_base_schema(*storage));
    // The bound excludes the stamp itself: a stamp names the next step to run, not the last one
    // done.
    for (int step = 1; step < stamp; ++step) {
      ASSERT_TRUE(run_migration_step(*storage, step)) << "step " << step;
    }
    if (stamp > 0) {
      ASSERT_TRUE(storage->set_app_meta("database_schema_version", std::to_string(stamp)));
    }
  }
  auto opened = open_db(tmp.path());
  ASSERT_TRUE(opened) << opened.error().debug();
  expect_final_shape(tmp.path() / "halvo.sqlite3");
}

// Range leaves out its end, so this gives the 27 stamps from 0 to 26. 27 is the final version and
// needs no upgrade.
INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, UpgradeFromStamp, ::testing::Range(0, 27));

// Upgrades a stored database file that holds real rows, where UpgradeFromStamp checks structure
// alone. It works on a copy, so the fixture stays as it was for the other test that uses it.
TEST(Schema, LegacyFixtureUpgradesAndKeepsItsRows) {
  TempDir tmp;
  std::filesystem::copy_file(std::filesystem::path(HALVO_TEST_DATA_DIR) / "legacy_base.sqlite3",
                             tmp.path() / "halvo.sqlite3");
  auto opened = open_db(tmp.path());
  ASSERT_TRUE(opened) << opened.error().debug();
  expect_final_shape(tmp.path() / "halvo.sqlite3");

  RawDb raw(tmp.path() / "halvo.sqlite3");
  // Settings and the first-run time survive; the stamps are written.
  EXPECT_EQ(raw.scalar("SELECT value FROM app_meta WHERE key = 'close_to_tray'"), "false");
  EXPECT_EQ(raw.scalar("SELECT value FROM app_meta WHERE key = 'created_at'"),
            "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(raw.scalar("SELECT value FROM app_meta WHERE key = 'app_version'"), "1.26.60");
  // Stored addresses became invite routes: the blank entry and the non-JSON value gave none.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM contact_peer_routes"), "1");
  // The comparison of the two times yields 1 when they are equal, which is the final "1" in the
  // expected text; the 0 before it is success_count. Joining with || gives NULL as soon as one
  // part is NULL, so an unfilled column would fail here as well.
  EXPECT_EQ(raw.scalar("SELECT contact_id || ' ' || peer_id || ' ' || multiaddr || ' ' || source "
                       "|| ' ' || success_count || ' ' || (created_at = updated_at) "
                       "FROM contact_peer_routes"),
            "c-addr 12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA /ip4/192.0.2.7/tcp/4001 "
            "invite 0 1");
  // Display times: inbound from received_at (else created_at), outbound from created_at.
  EXPECT_EQ(raw.scalar("SELECT group_concat(message_id || '=' || display_at, ' ') FROM "
                       "(SELECT * FROM messages ORDER BY message_id)"),
            "mid-1=2025-01-02T03:04:09+00:00 mid-2=2025-01-02T03:04:06+00:00 "
            "mid-3=2025-01-02T03:04:07+00:00");
}

// Every row of every table as text, except the parts of app_meta a run re-stamps (the times
// and the value of last_started_at).
std::string dump_without_stamp_times(sqlite3* db) {
  std::string out;
  for (const auto& t : rows(db,
                            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                            "LIKE 'sqlite_%' ORDER BY name")) {
    // app_meta names its columns to leave out the time. It blanks the value of last_started_at but
    // keeps the key, so a lost row would still show. A WITHOUT ROWID table has no rowid to sort
    // by, hence the order by first column for those.
    const std::string sql =
        t[0] == "app_meta"
            ? "SELECT key, CASE key WHEN 'last_started_at' THEN '' ELSE value END FROM app_meta "
              "ORDER BY key"
        : is_schema_table(t[0]) ? "SELECT * FROM " + t[0] + " ORDER BY rowid"
                                : "SELECT * FROM " + t[0] + " ORDER BY 1";  // our WITHOUT ROWID
    // The heading is written for empty tables too, so a table that appears or vanishes between two
    // dumps changes the text.
    out += "[" + t[0] + "]\n";
    for (const auto& row : rows(db, sql)) {
      for (const auto& cell : row) {
        out += cell + "|";
      }
      out += "\n";
    }
  }
  return out;
}

// Runs the migrations twice over the same file and expects equal dumps, which shows that repeating
// the run neither adds, drops nor converts rows a second time.
TEST(Schema, SecondRunOnlyRestamps) {
  TempDir tmp;
  std::filesystem::copy_file(std::filesystem::path(HALVO_TEST_DATA_DIR) / "legacy_base.sqlite3",
                             tmp.path() / "halvo.sqlite3");
  {
    auto storage = open_database_file(tmp.path() / "halvo.sqlite3");
    ASSERT_TRUE(storage);
    ASSERT_TRUE(run_migrations(*storage));
  }
  std::string before;
  {
    RawDb raw(tmp.path() / "halvo.sqlite3");
    before = dump_without_stamp_times(raw.get());
    // Plants a value no clock would produce. Comparing two real start times could fail when both
    // runs fall within the same instant. The dump is not affected, because it blanks this value.
    raw.exec("UPDATE app_meta SET value = 'earlier' WHERE key = 'last_started_at'");
  }
  {
    // A new process: the folder is not registered, so the whole run happens again.
    auto storage = open_database_file(tmp.path() / "halvo.sqlite3");
    ASSERT_TRUE(storage);
    ASSERT_TRUE(run_migrations(*storage));
  }
  RawDb raw(tmp.path() / "halvo.sqlite3");
  // Compared as one string, so the second run must also leave the row order within each table
  // unchanged.
  EXPECT_EQ(dump_without_stamp_times(raw.get()), before);
  EXPECT_NE(raw.scalar("SELECT value FROM app_meta WHERE key = 'last_started_at'"), "earlier");
}

// Stops the schema at version 8, stores one identity with an avatar and one without, then lets
// open_db run the remaining steps.
TEST(Schema, AvatarBackFillMarksStoredAvatarsAsVersionOne) {
  TempDir tmp;
  {
    auto storage = open_database_file(tmp.path() / "halvo.sqlite3");
    ASSERT_TRUE(storage);
    ASSERT_TRUE(run_base_schema(*storage));
    // Steps 1 to 7 go with stamp 8, the same rule as in UpgradeFromStamp.
    for (int step = 1; step <= 7; ++step) {
      ASSERT_TRUE(run_migration_step(*storage, step));
    }
    ASSERT_TRUE(storage->set_app_meta("database_schema_version", "8"));
    // The inserts name no columns, so they fit just the eight columns that identities has at this
    // stage. The two rows differ in their id and in the last value, which is NULL for the identity
    // without an avatar.
    ASSERT_TRUE(storage->execute_batch(
        "INSERT INTO identities VALUES ('with', 'n', 'p', 'k', 'e', 'f', 't', 'n:avatar');"
        "INSERT INTO identities VALUES ('without', 'n', 'p', 'k', 'e', 'f', 't', NULL);"));
  }
  ASSERT_TRUE(open_db(tmp.path()));
  RawDb raw(tmp.path() / "halvo.sqlite3");
  EXPECT_EQ(raw.scalar("SELECT group_concat(id || '=' || avatar_content_version, ' ') FROM "
                       "(SELECT * FROM identities ORDER BY id)"),
            "with=1 without=0");
}

// ---- constraints ----

struct ConstraintCase {
  const char* name;
  // Statement that must succeed first, or "" when the refused one breaks a rule by itself.
  const char* setup;
  // Statement that must fail with SQLITE_CONSTRAINT.
  const char* refused;
};

TEST(Schema, ConstraintsRefuseWhatTheStoreMustNeverHold) {
  // Where a pair tests a duplicate, the second row repeats the constrained columns and changes
  // other keys, so that the intended rule does the refusing. The second attachment has a new id
  // and transfer_id but the same message_id; the second route has a new id and source but the same
  // contact, peer and address.
  const ConstraintCase cases[] = {
      {"duplicate message id",
       "INSERT INTO messages (id, message_id, chat_id, sender_public_key, direction, "
       "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
       "created_at) VALUES ('a', 'm', 'c', 'k', 'inbound', 'b', 's', 'p', 1, 'v', 't')",
       "INSERT INTO messages (id, message_id, chat_id, sender_public_key, direction, "
       "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
       "created_at) VALUES ('b', 'm', 'c', 'k', 'inbound', 'b', 's', 'p', 1, 'v', 't')"},
      {"second attachment of a message",
       "INSERT INTO message_attachments (id, message_id, transfer_id, direction, "
       "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
       "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, created_at, "
       "updated_at) VALUES ('a', 'm', 't1', 'in', 'f', 'x', 'file', 1, 's', 'k', 1, 1, 's', 1, "
       "'t', 't')",
       "INSERT INTO message_attachments (id, message_id, transfer_id, direction, "
       "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
       "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, created_at, "
       "updated_at) VALUES ('b', 'm', 't2', 'in', 'f', 'x', 'file', 1, 's', 'k', 1, 1, 's', 1, "
       "'t', 't')"},
      {"call direction", "",
       "INSERT INTO call_log (call_id, chat_id, peer_public_key, direction, started_at, "
       "ended_at, end_reason) VALUES ('c', 'c', 'k', 'sideways', 't', 't', 'r')"},
      {"second local device",
       "INSERT INTO local_device (id, device_id, device_signing_public_key, "
       "encrypted_device_private_key, created_at) VALUES (1, 'd', 'k', 'e', 't')",
       "INSERT INTO local_device (id, device_id, device_signing_public_key, "
       "encrypted_device_private_key, created_at) VALUES (2, 'd', 'k', 'e', 't')"},
      {"duplicate route",
       "INSERT INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, "
       "created_at, updated_at) VALUES ('r1', 'c', 'p', '/ip4/192.0.2.1/tcp/1', 'invite', 't', "
       "'t')",
       "INSERT INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, "
       "created_at, updated_at) VALUES ('r2', 'c', 'p', '/ip4/192.0.2.1/tcp/1', 'manual', 't', "
       "'t')"},
      {"journal sequence twice",
       "INSERT INTO sync_journal (origin_device_id, sequence, conversation_key, kind, "
       "message_id, payload_encrypted, payload_bytes, created_hlc, created_at) VALUES ('d', 1, "
       "'c', 'message_out', 'm1', 'p', 1, 'h', 't')",
       "INSERT INTO sync_journal (origin_device_id, sequence, conversation_key, kind, "
       "message_id, payload_encrypted, payload_bytes, created_hlc, created_at) VALUES ('d', 1, "
       "'c', 'message_out', 'm2', 'p', 1, 'h', 't')"},
      {"journal kind and message twice",
       "INSERT INTO sync_journal (origin_device_id, sequence, conversation_key, kind, "
       "message_id, payload_encrypted, payload_bytes, created_hlc, created_at) VALUES ('d', 1, "
       "'c', 'message_out', 'm1', 'p', 1, 'h', 't')",
       "INSERT INTO sync_journal (origin_device_id, sequence, conversation_key, kind, "
       "message_id, payload_encrypted, payload_bytes, created_hlc, created_at) VALUES ('d', 2, "
       "'c', 'message_out', 'm1', 'p', 1, 'h', 't')"},
  };
  for (const auto& c : cases) {
    // A new database for each case keeps rows of one case from causing the refusal in another.
    // Both journal cases, for instance, start with the same row.
    TempDir tmp;
    ASSERT_TRUE(open_db(tmp.path()));
    RawDb raw(tmp.path() / "halvo.sqlite3");
    if (*c.setup != '\0') {
      raw.exec(c.setup);
    }
    // A misspelt table or column would give SQLITE_ERROR, so a broken statement cannot pass as a
    // refusal.
    EXPECT_EQ(raw.try_exec(c.refused), SQLITE_CONSTRAINT) << c.name;
  }
}

// Inserts rows without their optional columns and reads back what the schema filled in. Code that
// writes such rows relies on these values.
TEST(Schema, DefaultsFillColumnsAnInsertLeavesOut) {
  TempDir tmp;
  ASSERT_TRUE(open_db(tmp.path()));
  RawDb raw(tmp.path() / "halvo.sqlite3");
  raw.exec(
      "INSERT INTO message_attachments (id, message_id, transfer_id, direction, "
      "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
      "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, created_at, "
      "updated_at) VALUES ('a', 'm', 't', 'in', 'f', 'x', 'file', 1, 's', 'k', 1, 1, 's', 1, 't', "
      "'t');"
      "INSERT INTO account_devices (id, account_id, device_id, device_signing_public_key, "
      "device_peer_id, descriptor_version, descriptor_expires_at, first_seen_at, last_seen_at) "
      "VALUES ('x', 'acc', 'dev', 'k', 'p', 1, 't', 't', 't');"
      "INSERT OR IGNORE INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, "
      "created_at, updated_at) VALUES ('r1', 'c', 'p', '/a', 'invite', 't', 't');"
      "INSERT OR IGNORE INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, "
      "created_at, updated_at) VALUES ('r2', 'c', 'p', '/a', 'manual', 't', 't');");
  // "accepted" is receiver_decision and the six zeros are the six columns after it. A column left
  // NULL would turn the whole result into NULL.
  EXPECT_EQ(raw.scalar("SELECT receiver_decision || sender_paused || receiver_paused || "
                       "control_seq_local || control_seq_remote || bytes_transferred || "
                       "chunks_acked FROM message_attachments"),
            "accepted000000");
  EXPECT_EQ(raw.scalar("SELECT status || ' ' || registry_epoch FROM account_devices"), "active 0");
  // The second insert repeats contact, peer and address, so OR IGNORE drops it without an error
  // and the first source stays. Had both rows been kept, the result would hold two entries
  // separated by a comma.
  EXPECT_EQ(raw.scalar("SELECT group_concat(id || source) FROM contact_peer_routes"), "r1invite");
}

}  // namespace
}  // namespace halvo::storage
