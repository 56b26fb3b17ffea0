// The opener, the store handle, its statement cache and its transactions, on real database files.
#include "storage/db.h"

#include <sqlite3.h>

#include <barrier>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/db_internal.h"
#include "storage/migrations.h"
#include "storage/statement_cache.h"
#include "storage/store_fixture.h"

namespace halvo::storage {
namespace {

using core::AppErrorKind;
using testing::RawDb;
using testing::show;
using testing::TempDir;

std::string pragma_text(Storage& storage, std::string_view pragma) {
  auto statement = storage.prepare(fmt::format("PRAGMA {}", pragma));
  EXPECT_TRUE(statement) << statement.error().detail();
  auto row = statement->step();
  EXPECT_TRUE(row && *row);
  auto cell = statement->cell_to_text(0);
  return cell && *cell ? **cell : "<none>";
}

TEST(OpenDb, CreatesFolderAndConfiguresConnection) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "b" / "profile";
  auto storage = open_db(dir);
  ASSERT_TRUE(storage) << storage.error().debug();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "halvo.sqlite3"));
  EXPECT_EQ(pragma_text(*storage, "journal_mode"), "wal");
  EXPECT_EQ(pragma_text(*storage, "synchronous"), "1");  // NORMAL
  EXPECT_EQ(pragma_text(*storage, "busy_timeout"), "5000");
  // Opening also migrates: the schema is present and stamped.
  EXPECT_EQ(show(storage->get_app_meta("database_schema_version")), "27");
}

TEST(OpenDb, MigratesOncePerFolderPathAsGiven) {
  TempDir tmp;
  const auto dir = tmp.path() / "p";
  const auto before = migration_run_count();
  ASSERT_TRUE(open_db(dir));
  ASSERT_TRUE(open_db(dir));
  ASSERT_TRUE(open_db(dir));
  EXPECT_EQ(migration_run_count() - before, 1u);
  EXPECT_EQ(migration_registry_contains(dir), true);

  // The key is the path text as given: another spelling of the same folder migrates again,
  // which leaves a current database unchanged.
  ASSERT_TRUE(open_db(tmp.path() / "." / "p"));
  EXPECT_EQ(migration_run_count() - before, 2u);

  // Forgetting the folder (as the decoy transformation does) makes the next open migrate.
  ASSERT_TRUE(migration_registry_forget(dir));
  ASSERT_TRUE(open_db(dir));
  EXPECT_EQ(migration_run_count() - before, 3u);
}

TEST(OpenDb, ConcurrentFirstOpensMigrateOnce) {
  TempDir tmp;
  const auto dir = tmp.path() / "shared";
  constexpr int kThreads = 8;
  const auto before = migration_run_count();
  std::barrier start(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto storage = open_db(dir);
      if (!storage) {
        errors[i] = storage.error().debug();
        return;
      }
      auto seeds = storage->count_table_rows("bootstrap_nodes");
      if (!seeds || *seeds != 4) {
        errors[i] = "seed rows missing after open";
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& e : errors) {
    EXPECT_EQ(e, "");
  }
  EXPECT_EQ(migration_run_count() - before, 1u);
}

TEST(OpenDb, FailedMigrationIsNotRecordedAndIsRetried) {
  TempDir tmp;
  const auto dir = tmp.path() / "broken";
  std::filesystem::create_directories(dir);
  {
    // A database at version 2 whose `chats` is a view: step 2 cannot add its column.
    RawDb raw(dir / "halvo.sqlite3");
    raw.exec(
        "CREATE TABLE app_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT "
        "NULL);"
        "INSERT INTO app_meta VALUES ('database_schema_version', '2', 'x');"
        "CREATE TABLE t (id TEXT); CREATE VIEW chats AS SELECT id FROM t;");
  }
  auto failed = open_db(dir);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppErrorKind::DatabaseMigrationFailed);
  EXPECT_EQ(failed.error().detail(), "");
  EXPECT_EQ(migration_registry_contains(dir), false);
  {
    RawDb raw(dir / "halvo.sqlite3");
    // Not stamped: the next open starts again from the stored version.
    EXPECT_EQ(raw.scalar("SELECT value FROM app_meta WHERE key = 'database_schema_version'"), "2");
    raw.exec(
        "DROP VIEW chats; CREATE TABLE chats (id TEXT PRIMARY KEY, chat_type TEXT NOT NULL, "
        "title_encrypted TEXT, group_id TEXT, encrypted_group_key TEXT, created_at TEXT NOT "
        "NULL, updated_at TEXT NOT NULL);");
  }
  auto retried = open_db(dir);
  ASSERT_TRUE(retried) << retried.error().debug();
  EXPECT_EQ(migration_registry_contains(dir), true);
}

TEST(OpenDb, FolderThatCannotBeCreatedGivesOsText) {
  TempDir tmp;
  const auto file = tmp.path() / "plain-file";
  std::ofstream(file) << "x";
  struct Case {
    std::filesystem::path dir;
  };
  for (const auto& c : {Case{file}, Case{file / "below"}}) {
    auto storage = open_db(c.dir);
    ASSERT_FALSE(storage) << c.dir;
    EXPECT_EQ(storage.error().kind(), AppErrorKind::Internal);
    EXPECT_FALSE(storage.error().detail().empty());
    EXPECT_EQ(migration_registry_contains(c.dir), false);
  }
}

TEST(OpenDb, PathSQLiteCannotTakeIsRefused) {
  TempDir tmp;
  auto storage = open_db(tmp.path() / "bad\xff name");
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error(), core::AppError::internal("path cannot be handed to SQLite"));
}

// An exception escaping a migration while the registry mutex is held poisons the registry for
// the rest of the process. Run in a child process so the poison stays there.
TEST(OpenDbDeathTest, ExceptionDuringMigrationPoisonsTheRegistry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir tmp;
        const OpenOptions throwing{
            [](std::string_view, std::string_view) -> std::optional<std::string> {
              throw std::runtime_error("normaliser bug");
            }};
        // A route for the normaliser to look at during the per-open maintenance.
        {
          auto first = open_db(tmp.path() / "a", throwing);
          if (!first || !first->execute_batch(
                            "INSERT INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, "
                            "source, created_at, updated_at) VALUES ('r', 'c', 'p', '/x', "
                            "'invite', 't', 't')")) {
            std::_Exit(2);
          }
        }
        if (!migration_registry_forget(tmp.path() / "a")) {
          std::_Exit(3);
        }
        auto poisoned = open_db(tmp.path() / "a", throwing);
        auto later = open_db(tmp.path() / "b");
        const bool ok =
            !poisoned &&
            poisoned.error() == core::AppError::internal("migration registry lock poisoned") &&
            !later && later.error() == poisoned.error() &&
            !migration_registry_contains(tmp.path() / "b");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OpenDb, WriteBlockedByAnotherWriterWaitsForTheBusyTimeoutThenFails) {
  TempDir tmp;
  const auto dir = tmp.path() / "busy";
  auto storage = open_db(dir);
  ASSERT_TRUE(storage);
  RawDb other(dir / "halvo.sqlite3");
  other.exec("BEGIN IMMEDIATE; INSERT INTO app_meta VALUES ('held', '1', 'now');");

  const auto started = std::chrono::steady_clock::now();
  auto written = storage->set_app_meta("blocked", "1");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), AppErrorKind::Internal);
  EXPECT_EQ(written.error().detail(), "database is locked");
  // The statement waited out the busy timeout instead of failing at once.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));

  other.exec("COMMIT;");
  EXPECT_TRUE(storage->set_app_meta("blocked", "1"));
  // Reads are never blocked by a writer in WAL mode.
  other.exec("BEGIN IMMEDIATE; UPDATE app_meta SET value = '2' WHERE key = 'held';");
  EXPECT_EQ(show(storage->get_app_meta("held")), "1");
  other.exec("ROLLBACK;");
}

// An immediate transaction waits for the write lock itself rather than through the busy
// handler: it begins as soon as the other writer commits, gives up after the same 5 s, and
// leaves the connection's busy timeout as it was for every later statement.
TEST(OpenDb, ImmediateTransactionWaitsForTheWriteLockUpToTheBusyTimeout) {
  TempDir tmp;
  const auto dir = tmp.path() / "immediate";
  auto storage = open_db(dir);
  ASSERT_TRUE(storage);
  RawDb other(dir / "halvo.sqlite3");

  other.exec("BEGIN IMMEDIATE; INSERT INTO app_meta VALUES ('first', '1', 'now');");
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    other.exec("COMMIT;");
  });
  {
    auto tx = storage->begin(TransactionKind::Immediate);
    ASSERT_TRUE(tx) << tx.error().debug();
    // Begun after the other commit, so its row is seen and this write goes after it.
    EXPECT_EQ(show(storage->get_app_meta("first")), "1");
    ASSERT_TRUE(storage->set_app_meta("second", "1"));
    ASSERT_TRUE(tx->commit());
  }
  committer.join();
  EXPECT_EQ(pragma_text(*storage, "busy_timeout"), "5000");

  other.exec("BEGIN IMMEDIATE; INSERT INTO app_meta VALUES ('held', '1', 'now');");
  const auto started = std::chrono::steady_clock::now();
  auto blocked = storage->begin(TransactionKind::Immediate);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().detail(), "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_FALSE(storage->in_transaction());
  EXPECT_EQ(pragma_text(*storage, "busy_timeout"), "5000");
  other.exec("ROLLBACK;");
  auto tx = storage->begin(TransactionKind::Immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(show(storage->get_app_meta("second")), "1");
}

// ---- transactions ----

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db(tmp_.path() / "profile");
    ASSERT_TRUE(opened) << opened.error().debug();
    storage_.emplace(std::move(*opened));
  }
  std::filesystem::path db_file() const { return tmp_.path() / "profile" / "halvo.sqlite3"; }
  Storage& storage() { return *storage_; }

  TempDir tmp_;
  std::optional<Storage> storage_;
};

TEST_F(StorageTest, TransactionCommitsOrRollsBackExactlyOnce) {
  {
    auto tx = storage().begin();
    ASSERT_TRUE(tx);
    EXPECT_TRUE(storage().in_transaction());
    ASSERT_TRUE(storage().set_app_meta("kept", "1"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(storage().in_transaction());
    EXPECT_FALSE(tx->commit());  // already finished
  }
  {
    auto tx = storage().begin(TransactionKind::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(storage().set_app_meta("dropped", "1"));
    // Leaving the scope early without a commit gives the transaction up.
  }
  EXPECT_FALSE(storage().in_transaction());
  EXPECT_EQ(show(storage().get_app_meta("kept")), "1");
  EXPECT_EQ(show(storage().get_app_meta("dropped")), "<absent>");
}

TEST_F(StorageTest, GuardSurvivesATransactionSQLiteAlreadyRolledBack) {
  auto tx = storage().begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(storage().execute_batch("ROLLBACK"));
  EXPECT_FALSE(storage().in_transaction());
  tx->rollback();  // nothing left to roll back; must not fail or run a stray ROLLBACK
  EXPECT_TRUE(storage().set_app_meta("after", "1"));
}

// A deferred transaction that reads and then writes fails at once when another connection
// committed in between (its snapshot is stale; the busy timeout does not apply). This is why a
// read-then-write transaction begins with IMMEDIATE.
TEST_F(StorageTest, DeferredReadThenWriteFailsOnStaleSnapshotImmediateHoldsTheLock) {
  RawDb other(db_file());
  sqlite3_busy_timeout(other.get(), 0);
  {
    auto tx = storage().begin(TransactionKind::Deferred);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(storage().get_app_meta("database_schema_version"));  // read: snapshot taken
    other.exec("INSERT INTO app_meta VALUES ('racer', '1', 'now');");
    const auto started = std::chrono::steady_clock::now();
    auto write = storage().set_app_meta("mine", "1");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().detail(), "database is locked");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  }
  {
    auto tx = storage().begin(TransactionKind::Immediate);
    ASSERT_TRUE(tx);
    // The write lock is held from BEGIN: nobody can commit between our read and our write.
    EXPECT_EQ(other.try_exec("INSERT INTO app_meta VALUES ('racer2', '1', 'now');"), SQLITE_BUSY);
    ASSERT_TRUE(storage().get_app_meta("racer"));
    ASSERT_TRUE(storage().set_app_meta("mine", "1"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(show(storage().get_app_meta("mine")), "1");
}

// ---- statement cache ----

TEST_F(StorageTest, StatementCacheKeepsTheMostRecentlyUsed) {
  auto text = [](int i) { return fmt::format("SELECT {}", i); };
  auto raw_of = [&](int i) {
    auto s = storage().prepare_cached(text(i));
    EXPECT_TRUE(s);
    return s->raw();
  };
  const auto base = storage().cached_statement_count();
  (void)base;
  constexpr auto kept = StatementCache::kCapacity;
  std::vector<sqlite3_stmt*> first;
  for (int i = 0; i < static_cast<int>(kept); ++i) {
    first.push_back(raw_of(i));
  }
  EXPECT_EQ(storage().cached_statement_count(), kept);
  // Reuse: the same text gives the same prepared statement back.
  EXPECT_EQ(raw_of(0), first[0]);
  // Two more texts evict the two least recently used (1 and 2), not the reused 0.
  raw_of(100);
  raw_of(101);
  EXPECT_EQ(storage().cached_statement_count(), kept);
  EXPECT_EQ(raw_of(0), first[0]);
  EXPECT_EQ(raw_of(3), first[3]);
}

TEST_F(StorageTest, SameTextInUseTwiceGivesTwoStatements) {
  auto outer = storage().prepare_cached("SELECT key FROM app_meta ORDER BY key");
  ASSERT_TRUE(outer);
  auto inner = storage().prepare_cached("SELECT key FROM app_meta ORDER BY key");
  ASSERT_TRUE(inner);
  EXPECT_NE(outer->raw(), inner->raw());
  auto a = outer->step();
  auto b = inner->step();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(outer->column_text(0), inner->column_text(0));
}

TEST_F(StorageTest, CachedStatementComesBackResetWithoutBindings) {
  constexpr std::string_view kSql = "SELECT ?1";
  {
    auto s = storage().prepare_cached(kSql);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_all({"left over"}));
    auto row = s->step();
    ASSERT_TRUE(row && *row);
  }
  auto s = storage().prepare_cached(kSql);
  ASSERT_TRUE(s);
  auto row = s->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(show(s->column_optional_text(0)), "<absent>");
}

TEST_F(StorageTest, CountTableRowsRefusesNamesOutsideTheSchema) {
  EXPECT_EQ(storage().count_table_rows("contacts"), 0);
  EXPECT_EQ(storage().count_table_rows("bootstrap_nodes"), 4);
  for (const char* name : {"sqlite_master", "contacts; DROP TABLE chats", "nope"}) {
    auto count = storage().count_table_rows(name);
    ASSERT_FALSE(count) << name;
    EXPECT_EQ(count.error().kind(), AppErrorKind::Internal);
  }
  EXPECT_EQ(storage().count_table_rows("chats"), 0);
}

TEST_F(StorageTest, SqlErrorsCarrySqliteText) {
  auto bad = storage().prepare("SELECT * FROM no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppErrorKind::Internal);
  EXPECT_EQ(bad.error().detail(), "no such table: no_such_table");
  auto constraint =
      storage().execute("INSERT INTO app_meta (key, value, updated_at) VALUES ('k', NULL, 'now')");
  ASSERT_FALSE(constraint);
  EXPECT_EQ(constraint.error().detail(), "NOT NULL constraint failed: app_meta.value");
}

}  // namespace
}  // namespace halvo::storage
