// The store pool on real database files: which connections come back to a later command and
// which never do (an open transaction, a deleted or replaced file, another profile folder, a
// full pool), and that a write through a lent connection lands in the file on disk now.
#include "storage/store_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

class StorePoolTest : public ::testing::Test {
 protected:
  StorePoolTest() {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("halvo-store-pool-" + std::to_string(random()));
    fs::create_directories(base_);
  }
  ~StorePoolTest() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  fs::path folder(const std::string& name) const { return base_ / name; }

  // Marks the connection with a table of its own (temporary tables live per connection), so a
  // later lease can tell whether it got the same connection; addresses are reused by malloc.
  static void mark(Storage& store) {
    ASSERT_TRUE(store.execute_batch("CREATE TEMP TABLE lease_mark (x INTEGER)").has_value());
  }
  static bool marked(Storage& store) {
    auto statement =
        store.prepare("SELECT count(*) FROM temp.sqlite_master WHERE name = 'lease_mark'");
    EXPECT_TRUE(statement.has_value());
    auto row = statement->step();
    EXPECT_TRUE(row.has_value());
    auto count = statement->column_int(0);
    return count && *count == 1;
  }
  // Leases a connection of `dir`, tells whether it was the marked one, marks it and returns it.
  static bool lease_was_marked(StorePool& pool, const fs::path& dir) {
    auto lease = pool.acquire(dir);
    EXPECT_TRUE(lease.has_value());
    if (!lease) {
      return false;
    }
    bool was = marked(**lease);
    if (!was) {
      mark(**lease);
    }
    return was;
  }

  // The pages the connection has read from the file since the last call (SQLite's cache
  // misses).
  static int pages_read_from_file(Storage& store) {
    int current = 0;
    int highest = 0;
    EXPECT_EQ(sqlite3_db_status(store.raw(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1),
              SQLITE_OK);
    return current;
  }

  fs::path base_;
};

TEST_F(StorePoolTest, AReturnedConnectionIsLentAgainWithItsCachedStatements) {
  StorePool pool;
  fs::path dir = folder("a");
  std::size_t cached = 0;
  {
    auto lease = pool.acquire(dir);
    ASSERT_TRUE(lease.has_value());
    mark(**lease);
    ASSERT_TRUE((*lease)->prepare_cached("SELECT 1").has_value());
    cached = (*lease)->cached_statement_count();
  }
  EXPECT_EQ(pool.idle_count(), 1u);
  auto again = pool.acquire(dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(marked(**again));
  EXPECT_EQ((*again)->cached_statement_count(), cached);
  EXPECT_EQ(pool.idle_count(), 0u);
}

// A delivery's steps follow each other through the pool (a send, then its collection; an
// inbound apply, then the chat's page): SQLite drops a connection's page cache once another
// connection of the file has committed, so the next step is lent the connection that committed
// last, which reads what was just written from memory.
TEST_F(StorePoolTest, TheConnectionGivenBackLastIsLentFirstWithItsPagesCached) {
  StorePool pool;
  fs::path dir = folder("a");
  {
    auto writer = pool.acquire(dir);
    auto reader = pool.acquire(dir);
    ASSERT_TRUE(writer.has_value() && reader.has_value());
    mark(**writer);
    ASSERT_TRUE((*reader)->get_app_meta("marker").has_value());
    ASSERT_TRUE((*writer)->set_app_meta("marker", "written").has_value());
    (void)pages_read_from_file(**reader);
    (void)pages_read_from_file(**writer);
    // The reader goes back first, the writer last.
  }
  ASSERT_EQ(pool.idle_count(), 2u);
  auto next = pool.acquire(dir);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(marked(**next)) << "the connection given back first was lent";
  (void)pages_read_from_file(**next);
  auto marker = (*next)->get_app_meta("marker");
  ASSERT_TRUE(marker && marker->has_value());
  EXPECT_EQ(**marker, "written");
  EXPECT_EQ(pages_read_from_file(**next), 0) << "the writer read its pages from the file";
  // The other one had read before the commit and now reads the same rows from the file.
  auto other = pool.acquire(dir);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->get_app_meta("marker").has_value());
  EXPECT_GT(pages_read_from_file(**other), 0);
}

TEST_F(StorePoolTest, ALeaseEndingInATransactionIsClosedNotLentAgain) {
  StorePool pool;
  fs::path dir = folder("a");
  {
    auto lease = pool.acquire(dir);
    ASSERT_TRUE(lease.has_value());
    mark(**lease);
    ASSERT_TRUE((*lease)->execute_batch("BEGIN IMMEDIATE").has_value());
  }
  EXPECT_EQ(pool.idle_count(), 0u);
  auto next = pool.acquire(dir);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(marked(**next));
  // Nothing of the first lease holds the write lock any more.
  EXPECT_TRUE((*next)->execute_batch("BEGIN IMMEDIATE; COMMIT").has_value());
}

TEST_F(StorePoolTest, AProfileDeletedAndMadeAnewIsWrittenInItsNewFile) {
  StorePool pool;
  fs::path dir = folder("profile");
  {
    auto lease = pool.acquire(dir);
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->set_app_meta("marker", "old").has_value());
  }
  ASSERT_EQ(pool.idle_count(), 1u);
  // What deleting a profile does while a connection to it is idle in the pool.
  fs::remove_all(dir);
  ASSERT_TRUE(migration_registry_forget(dir).has_value());
  {
    auto lease = pool.acquire(dir);
    ASSERT_TRUE(lease.has_value());
    auto marker = (*lease)->get_app_meta("marker");
    ASSERT_TRUE(marker.has_value());
    EXPECT_FALSE(marker->has_value()) << "read through the deleted file's connection";
    ASSERT_TRUE((*lease)->set_app_meta("marker", "new").has_value());
  }
  auto on_disk = open_database_file(dir / kDatabaseFileName);
  ASSERT_TRUE(on_disk.has_value());
  auto marker = on_disk->get_app_meta("marker");
  ASSERT_TRUE(marker && marker->has_value());
  EXPECT_EQ(**marker, "new");
}

TEST_F(StorePoolTest, AnotherFolderDropsTheIdleConnectionsOfTheLastOne) {
  StorePool pool;
  EXPECT_FALSE(lease_was_marked(pool, folder("a")));
  EXPECT_TRUE(lease_was_marked(pool, folder("a")));
  EXPECT_FALSE(lease_was_marked(pool, folder("b")));
  EXPECT_EQ(pool.idle_count(), 1u);  // only b's
  EXPECT_FALSE(lease_was_marked(pool, folder("a")));
}

TEST_F(StorePoolTest, AFullPoolClosesWhatComesBackAndAMovedLeaseReturnsOnce) {
  StorePool pool(2);
  fs::path dir = folder("a");
  {
    auto one = pool.acquire(dir);
    auto two = pool.acquire(dir);
    auto three = pool.acquire(dir);
    ASSERT_TRUE(one && two && three);
    PooledStore moved(std::move(*one));
    (void)moved;
  }
  EXPECT_EQ(pool.idle_count(), 2u);
}

}  // namespace
}  // namespace halvo::storage
