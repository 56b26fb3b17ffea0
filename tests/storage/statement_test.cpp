// Typed column reads, cell_to_text, row collection and the single-row query step.
#include "storage/statement.h"

#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/single_row.h"
#include "storage/store_fixture.h"

namespace halvo::storage {
namespace {

using testing::TempDir;

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db(tmp_.path());
    ASSERT_TRUE(opened) << opened.error().debug();
    storage_.emplace(std::move(*opened));
  }
  Storage& storage() { return *storage_; }
  // One row holding the expression in column 0.
  Statement select(const std::string& expression) {
    auto statement = storage().prepare("SELECT " + expression + " AS cell");
    EXPECT_TRUE(statement) << statement.error().detail();
    auto row = statement->step();
    EXPECT_TRUE(row && *row);
    return std::move(*statement);
  }
  TempDir tmp_;
  std::optional<Storage> storage_;
};

// What each read gives for each kind of cell: the value as text, "none", or "error".
TEST_F(StatementTest, TypedReadsAcceptOnlyTheirKind) {
  struct Case {
    const char* cell;
    const char* text;
    const char* optional_text;
    const char* integer;
    const char* optional_integer;
  };
  const Case cases[] = {
      {"'hello'", "hello", "hello", "error", "error"},
      {"''", "", "", "error", "error"},
      {"NULL", "error", "none", "error", "none"},
      {"-5", "error", "error", "-5", "-5"},
      {"1.5", "error", "error", "error", "error"},
      {"x'00ff'", "error", "error", "error", "error"},
      {"CAST(x'ff' AS TEXT)", "error", "error", "error", "error"},  // invalid UTF-8
  };
  auto describe_text = [](const core::Result<std::string>& r) {
    return r ? *r : std::string("error");
  };
  auto describe_opt_text = [](const core::Result<std::optional<std::string>>& r) {
    return !r ? std::string("error") : *r ? **r : std::string("none");
  };
  auto describe_int = [](const core::Result<std::int64_t>& r) {
    return r ? std::to_string(*r) : std::string("error");
  };
  auto describe_opt_int = [](const core::Result<std::optional<std::int64_t>>& r) {
    return !r ? std::string("error") : *r ? std::to_string(**r) : std::string("none");
  };
  for (const auto& c : cases) {
    auto s = select(c.cell);
    EXPECT_EQ(describe_text(s.column_text(0)), c.text) << c.cell;
    EXPECT_EQ(describe_opt_text(s.column_optional_text(0)), c.optional_text) << c.cell;
    EXPECT_EQ(describe_int(s.column_int(0)), c.integer) << c.cell;
    EXPECT_EQ(describe_opt_int(s.column_optional_int(0)), c.optional_integer) << c.cell;
  }
}

TEST_F(StatementTest, ReadErrorsSayWhatWentWrong) {
  auto s = select("NULL");
  auto null_text = s.column_text(0);
  ASSERT_FALSE(null_text);
  EXPECT_EQ(null_text.error().kind(), core::AppErrorKind::Internal);
  EXPECT_EQ(null_text.error().detail(), "invalid column type null at index 0, name cell");
  auto past_end = s.column_text(1);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().detail(), "invalid column index 1");
}

TEST_F(StatementTest, CellToTextWritesEveryKindButBlob) {
  struct Case {
    const char* cell;
    const char* text;  // "none" for NULL, "error" for a failure
  };
  const Case cases[] = {
      {"NULL", "none"},
      {"-5", "-5"},
      {"9223372036854775807", "9223372036854775807"},
      {"1.5", "1.5"},
      {"3.0", "3"},
      {"0.1", "0.1"},
      {"-0.25", "-0.25"},
      {"1e20", "100000000000000000000"},
      {"'text'", "text"},
      {"CAST(x'61ff62' AS TEXT)",
       "a\xEF\xBF\xBD"
       "b"},
      {"x'01'", "error"},
  };
  for (const auto& c : cases) {
    auto s = select(c.cell);
    auto text = s.cell_to_text(0);
    const std::string got = !text ? "error" : *text ? **text : "none";
    EXPECT_EQ(got, c.text) << c.cell;
  }
  auto blob = select("x'01'");
  auto refused = blob.cell_to_text(0);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().detail().find("blob"), std::string::npos);
}

TEST_F(StatementTest, CollectRowsYieldsAllRowsOrTheFirstError) {
  ASSERT_TRUE(
      storage().execute_batch("CREATE TABLE t (n INTEGER, label TEXT);"
                              "INSERT INTO t VALUES (1, 'a'), (2, NULL), (3, 'c');"));
  auto decode_required = [](const Statement& row) -> core::Result<std::string> {
    return row.column_text(1);
  };
  auto all = storage().prepare("SELECT n, label FROM t WHERE label IS NOT NULL ORDER BY n");
  ASSERT_TRUE(all);
  auto ok = collect_rows(*all, decode_required);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "c"}));

  // A NULL where a value is required fails the whole query; no row is skipped.
  auto with_null = storage().prepare("SELECT n, label FROM t ORDER BY n");
  ASSERT_TRUE(with_null);
  auto failed = collect_rows(*with_null, decode_required);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().detail().find("null"), std::string::npos);
}

TEST_F(StatementTest, SingleValueQueryReadsTheFirstRowOnly) {
  ASSERT_TRUE(
      storage().execute_batch("CREATE TABLE t (n INTEGER, label TEXT);"
                              "INSERT INTO t VALUES (1, 'first'), (2, 'second'), (3, NULL);"));
  auto two_rows = storage().prepare("SELECT label FROM t WHERE n >= ?1 ORDER BY n");
  ASSERT_TRUE(two_rows);
  const SqlParam from_one[] = {1};
  EXPECT_EQ(query_single_text(*two_rows, from_one), "first");
  // The statement was reset: it can be run again at once.
  const SqlParam from_two[] = {2};
  EXPECT_EQ(query_single_text(*two_rows, from_two), "second");

  const SqlParam three[] = {3};
  auto null_cell = query_single_text(*two_rows, three);
  ASSERT_FALSE(null_cell);
  EXPECT_NE(null_cell.error().detail().find("invalid column type"), std::string::npos);
  EXPECT_EQ(testing::show(query_single_optional_text(*two_rows, three)), "<absent>");

  const SqlParam none[] = {9};
  auto no_rows = query_single_text(*two_rows, none);
  ASSERT_FALSE(no_rows);
  EXPECT_EQ(no_rows.error(), core::AppError::internal("Query returned no rows"));
  EXPECT_TRUE(is_no_rows(no_rows.error()));
}

TEST_F(StatementTest, WrongParameterCountFailsBeforeStepping) {
  auto statement = storage().prepare("SELECT ?1 + ?2");
  ASSERT_TRUE(statement);
  const SqlParam one[] = {1};
  const SqlParam three[] = {1, 2, 3};
  const SqlParam two[] = {1, 2};
  for (auto params : {std::span<const SqlParam>(one), std::span<const SqlParam>(three)}) {
    auto result = query_single_int(*statement, params);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().detail().find("wrong number of parameters"), std::string::npos);
  }
  EXPECT_EQ(query_single_int(*statement, two), 3);
}

TEST_F(StatementTest, NamedQueriesReadTheirRows) {
  ASSERT_TRUE(storage().execute_batch(
      "INSERT INTO outbox (id, message_id, chat_id, envelope_json, status, retry_count, "
      "created_at, updated_at) VALUES "
      "('o1', 'm1', 'chat-1', '{}', 'sent', 2, '2025-01-01T00:00:02+00:00', "
      "'2025-01-01T00:00:05+00:00'),"
      "('o2', 'm1', 'chat-1', '{}', 'pending', 0, '2025-01-01T00:00:01+00:00', "
      "'2025-01-01T00:00:09+00:00');"
      "INSERT INTO attachment_chunks VALUES ('c2', 'a', 1, 10, 'attachments/a/1', 't'), "
      "('c1', 'a', 0, 10, 'attachments/a/0', 't');"));
  EXPECT_EQ(query_row_outbox_lookup(storage(), "m1"), "chat-1");
  EXPECT_EQ(query_row_inbound_handler(storage(), "m1"), "chat-1");
  EXPECT_EQ(testing::show(query_row_outbox_min_created(storage(), "m1")),
            "2025-01-01T00:00:01+00:00");
  // The aggregate always gives a row: a message without outbox rows reads as absent.
  EXPECT_EQ(testing::show(query_row_outbox_min_created(storage(), "m9")), "<absent>");
  auto missing = query_row_outbox_lookup(storage(), "m9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_no_rows(missing.error()));

  auto chunks = query_row_attachment_state(storage(), "a");
  ASSERT_TRUE(chunks);
  std::vector<std::string> paths;
  for (;;) {
    auto row = chunks->next();
    ASSERT_TRUE(row);
    if (!*row) {
      break;
    }
    paths.push_back(*chunks->row().column_text(0));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"attachments/a/0", "attachments/a/1"}));
  auto empty = query_row_attachment_state(storage(), "none");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->next(), false);

  auto stale = query_row_outbox_recovery(storage(), "2025-01-01T00:00:05+00:00");
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->next(), true);
  EXPECT_EQ(stale->row().column_text(0), "m1");
  EXPECT_EQ(stale->row().column_int(1), 2);
  EXPECT_EQ(stale->next(), false);
}

}  // namespace
}  // namespace halvo::storage
