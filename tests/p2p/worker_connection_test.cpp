// The outbox worker's held connection on a real profile: a step that went wrong never leaves
// the next step (or another connection) with its state, and an unopenable folder is reported
// without running the step.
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
