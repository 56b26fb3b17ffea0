// The outbox worker's connection on a real profile, held or borrowed from the node's pool: a
// step that went wrong never leaves the next step (or another connection) with its state, a
// pooled step runs on the connection that was given back last, and an unopenable folder is
// reported without running the step.
#include "p2p/delivery/worker_connection.h"

#include <fstream>

#include <gtest/gtest.h>

#include "node_fixture.h"

namespace halvo::p2p {
namespace {

class WorkerConnectionTest : public testing::ProfileStore {};

// Whether this connection holds the temporary table a step made: temporary tables live and die
// with their connection.
bool has_marker(storage::Storage& db) {
  auto query = db.prepare("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'marker'");
  if (!query || !query->step())
    return false;
  auto count = query->column_int(0);
  return count && *count == 1;
}

TEST_F(WorkerConnectionTest, AFailedStepOrAnOpenTransactionGivesTheConnectionUp) {
  struct Case {
    const char* name;
    bool step_succeeds;
    bool leaves_transaction;
    bool next_step_on_same_connection;
  };
  const Case cases[] = {
      {"a step that succeeds keeps the connection", true, false, true},
      {"a step that fails gives it up", false, false, false},
      {"a step that leaves its transaction open gives it up", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerConnection connection(dir_);
    auto first = connection.run([&](storage::Storage& db) {
      EXPECT_TRUE(db.execute_batch("CREATE TEMP TABLE marker(x)").has_value());
      if (c.leaves_transaction) {
        EXPECT_TRUE(db.execute_batch("BEGIN IMMEDIATE").has_value());
      }
      return c.step_succeeds;
    });
    ASSERT_TRUE(first.has_value());

    // Another writer is never held up by what the step left behind.
    auto other = storage::open_db(dir_);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->set_app_meta("probe", c.name).has_value());

    bool same = false;
    bool in_transaction = true;
    auto second = connection.run([&](storage::Storage& db) {
      same = has_marker(db);
      in_transaction = db.in_transaction();
      return true;
    });
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(same, c.next_step_on_same_connection);
    EXPECT_FALSE(in_transaction);
  }
}

// With the node's pool, a step runs on the connection given back last (the one that committed
// the send just before the collection, its pages cached) and returns it; a step that leaves a
// transaction open never returns its connection, and no writer is held up by it.
TEST_F(WorkerConnectionTest, WithAPoolAStepBorrowsTheConnectionGivenBackLast) {
  auto pool = std::make_shared<storage::StorePool>();
  {
    auto sent = pool->acquire(dir_);
    auto other = pool->acquire(dir_);
    ASSERT_TRUE(sent.has_value() && other.has_value());
    ASSERT_TRUE((*sent)->execute_batch("CREATE TEMP TABLE marker(x)").has_value());
    ASSERT_TRUE((*sent)->set_app_meta("probe", "sent").has_value());
  }  // `other` goes back first, `sent` last
  WorkerConnection connection(dir_, pool);
  bool same = false;
  ASSERT_TRUE(connection
                  .run([&](storage::Storage& db) {
                    same = has_marker(db);
                    EXPECT_TRUE(db.execute_batch("BEGIN IMMEDIATE").has_value());
                    return true;
                  })
                  .has_value());
  EXPECT_TRUE(same) << "the step ran on a connection other than the one given back last";
  EXPECT_EQ(pool->idle_count(), 1u) << "a connection left in a transaction went back";
  auto writer = storage::open_db(dir_);
  ASSERT_TRUE(writer.has_value());
  EXPECT_TRUE(writer->set_app_meta("probe", "after").has_value());
  bool in_transaction = true;
  ASSERT_TRUE(connection
                  .run([&](storage::Storage& db) {
                    same = has_marker(db);
                    in_transaction = db.in_transaction();
                    return false;
                  })
                  .has_value());
  EXPECT_FALSE(same);
  EXPECT_FALSE(in_transaction);
  EXPECT_EQ(pool->idle_count(), 1u);
}

TEST_F(WorkerConnectionTest, AFolderThatCannotBeOpenedIsReportedAndTheStepDoesNotRun) {
  const auto file = dir_ / "not-a-folder";
  std::ofstream(file) << "x";
  WorkerConnection connection(file);
  bool ran = false;
  auto result = connection.run([&](storage::Storage&) {
    ran = true;
    return true;
  });
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace halvo::p2p
