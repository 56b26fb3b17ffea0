// Typed column reads, cell_to_text, and the query kit: row collection and single-row reads.
#include "storage/statement.h"

#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/detail/query.h"
#include "storage/store_fixture.h"

namespace halvo::storage {
namespace {

using testing::TempDir;

// Members are destroyed in reverse order of declaration, so storage_ closes its database before
// tmp_ removes the folder under it. storage_ is an optional because the Storage exists only after
// open_db has succeeded in SetUp.
class StatementTest : public ::testing::Test {
 protected:
  // The ASSERT is fatal: when the database doesn't open, GoogleTest skips the test body, so
  // storage() isn't called on an empty optional.
  void SetUp() override {
    auto opened = open_db(tmp_.path());
    ASSERT_TRUE(opened) << opened.error().debug();
    storage_.emplace(std::move(*opened));
  }
  Storage& storage() { return *storage_; }
  // One row holding the expression in column 0.
  Statement select(const std::string& expression) {
    // The expression is pasted in as SQL, so a text cell needs its own quotes, as in "'hello'".
    // The alias fixes the column name that ReadErrorsSayWhatWentWrong expects in its message.
    auto statement = storage().prepare("SELECT " + expression + " AS cell");
    EXPECT_TRUE(statement) << statement.error().detail();
    auto row = statement->step();
    EXPECT_TRUE(row && *row);
    // The statement is handed over already standing on its row, so callers read column 0 without
    // stepping first.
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
  // The reads don't convert between kinds: -5 isn't readable as text, and 1.5 is refused as an
  // integer instead of being cut to 1. NULL passes just the two optional reads, and an empty
  // string stays a value, distinct from "none".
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
    // Failure is tested before absence, since the inner optional may be looked at only when the
    // result holds a value.
    return !r ? std::string("error") : *r ? **r : std::string("none");
  };
  auto describe_int = [](const core::Result<std::int64_t>& r) {
    return r ? std::to_string(*r) : std::string("error");
  };
  auto describe_opt_int = [](const core::Result<std::optional<std::int64_t>>& r) {
    return !r ? std::string("error") : *r ? std::to_string(**r) : std::string("none");
  };
  // All four reads run on the same row of one statement, so a refused read must leave the cell
  // readable for the next one.
  for (const auto& c : cases) {
    auto s = select(c.cell);
    EXPECT_EQ(describe_text(s.column_text(0)), c.text) << c.cell;
    EXPECT_EQ(describe_opt_text(s.column_optional_text(0)), c.optional_text) << c.cell;
    EXPECT_EQ(describe_int(s.column_int(0)), c.integer) << c.cell;
    EXPECT_EQ(describe_opt_int(s.column_optional_int(0)), c.optional_integer) << c.cell;
  }
}

// A wrong type is reported with the type found, the index and the column name. An index past the
// end has no column to name, so that message carries the index alone.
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
  // Whole reals lose their fraction (3.0 gives 3) and large ones are written out without an
  // exponent. The byte ff, which is invalid UTF-8, becomes the three bytes of U+FFFD here, while
  // column_text refuses such a cell. The expected literal is split before b because b is a hex
  // digit and would otherwise be read as part of the \xBD escape.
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
    // Three outcomes fold into one string: a failed read, a present text and NULL.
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
  // column_text refuses NULL, so this decoder turns a NULL label into an error that collect_rows
  // has to pass on.
  auto decode_required = [](const Statement& row) -> core::Result<std::string> {
    return row.column_text(1);
  };
  auto all = storage().prepare("SELECT n, label FROM t WHERE label IS NOT NULL ORDER BY n");
  ASSERT_TRUE(all);
  auto ok = detail::collect_rows(*all, decode_required);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "c"}));

  // A NULL where a value is required fails the whole query; no row is skipped.
  auto with_null = storage().prepare("SELECT n, label FROM t ORDER BY n");
  ASSERT_TRUE(with_null);
  // Row 1 decodes to "a" before row 2 fails, yet the result is the error and not a partial list.
  auto failed = detail::collect_rows(*with_null, decode_required);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().detail().find("null"), std::string::npos);
}

TEST_F(StatementTest, SingleRowQueriesReadTheFirstRowOnly) {
  ASSERT_TRUE(
      storage().execute_batch("CREATE TABLE t (n INTEGER, label TEXT);"
                              "INSERT INTO t VALUES (1, 'first'), (2, 'second'), (3, NULL);"));
  // The parameter picks which row comes first: 1 gives 'first', 2 gives 'second', 3 gives the row
  // with a NULL label, and 9 matches nothing.
  constexpr std::string_view kFrom = "SELECT label FROM t WHERE n >= ?1 ORDER BY n";
  // Taken as a baseline, so the later check doesn't depend on what opening the database has
  // already cached.
  const std::size_t cached = storage().cached_statement_count();
  EXPECT_EQ(detail::query_row(storage(), kFrom, {1}, detail::text_at_0), "first");
  // The statement went back to the cache reset: the same text runs again at once.
  EXPECT_EQ(detail::query_row(storage(), kFrom, {2}, detail::text_at_0), "second");
  // Two runs of the same text add one cache entry, not two.
  EXPECT_EQ(storage().cached_statement_count(), cached + 1);

  auto null_cell = detail::query_row(storage(), kFrom, {3}, detail::text_at_0);
  ASSERT_FALSE(null_cell);
  EXPECT_NE(null_cell.error().detail().find("invalid column type"), std::string::npos);
  // query_first_text reports a NULL cell and a missing row alike as absent. Callers that must tell
  // them apart need query_optional_row, as below.
  EXPECT_EQ(testing::show(detail::query_first_text(storage(), kFrom, {3})), "<absent>");
  // A row whose cell is NULL is still a row.
  auto null_row = detail::query_optional_row(
      storage(), kFrom, {3}, [](const Statement& row) { return row.column_optional_text(0); });
  ASSERT_TRUE(null_row);
  ASSERT_TRUE(null_row->has_value());
  // There are two optionals inside the result: the outer one says that a row was found, the inner
  // one that its cell is NULL.
  EXPECT_EQ(**null_row, std::nullopt);

  auto no_rows = detail::query_row(storage(), kFrom, {9}, detail::text_at_0);
  ASSERT_FALSE(no_rows);
  EXPECT_EQ(no_rows.error(), core::AppError::internal("Query returned no rows"));
  EXPECT_TRUE(detail::is_no_rows(no_rows.error()));
  EXPECT_FALSE(detail::is_no_rows(null_cell.error()));
  EXPECT_EQ(detail::query_optional_row(storage(), kFrom, {9}, detail::text_at_0), std::nullopt);
  EXPECT_EQ(detail::query_first_text(storage(), kFrom, {9}), std::nullopt);
  // The statement gives no row at all, and query_count reads that as 0 where query_row would fail.
  EXPECT_EQ(detail::query_count(storage(), "SELECT n FROM t WHERE n >= ?1", {9}), 0);
  EXPECT_EQ(detail::query_has_row(storage(), kFrom, {9}), false);
  // The matching row has a NULL label, so the answer depends on the row being there and not on its
  // cell.
  EXPECT_EQ(detail::query_has_row(storage(), kFrom, {3}), true);
}

// SQLite treats an unbound parameter as NULL, so without the count check {1} would quietly compute
// 1 + NULL. Too many values are refused as well, and the count, has-row and rows helpers must
// refuse a short list just as query_row does.
TEST_F(StatementTest, WrongParameterCountFailsBeforeStepping) {
  constexpr std::string_view kSum = "SELECT ?1 + ?2";
  for (const auto& result : {detail::query_row(storage(), kSum, {1}, detail::int_at_0),
                             detail::query_row(storage(), kSum, {1, 2, 3}, detail::int_at_0)}) {
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().detail().find("wrong number of parameters"), std::string::npos);
  }
  EXPECT_EQ(detail::query_row(storage(), kSum, {1, 2}, detail::int_at_0), 3);
  EXPECT_FALSE(detail::query_count(storage(), kSum, {1}));
  EXPECT_FALSE(detail::query_has_row(storage(), kSum, {1}));
  EXPECT_FALSE(detail::query_rows(storage(), kSum, {1}, detail::int_at_0));
}

TEST_F(StatementTest, QueriesOverStoreTablesReadTheirRows) {
  // The tables come from open_db. The rows go in out of order on purpose: o2 is inserted second
  // but created first, and chunk 1 precedes chunk 0, so MIN and ORDER BY have real work to do.
  ASSERT_TRUE(storage().execute_batch(
      "INSERT INTO outbox (id, message_id, chat_id, envelope_json, status, retry_count, "
      "created_at, updated_at) VALUES "
      "('o1', 'm1', 'chat-1', '{}', 'sent', 2, '2025-01-01T00:00:02+00:00', "
      "'2025-01-01T00:00:05+00:00'),"
      "('o2', 'm1', 'chat-1', '{}', 'pending', 0, '2025-01-01T00:00:01+00:00', "
      "'2025-01-01T00:00:09+00:00');"
      "INSERT INTO attachment_chunks VALUES ('c2', 'a', 1, 10, 'attachments/a/1', 't'), "
      "('c1', 'a', 0, 10, 'attachments/a/0', 't');"));
  // Two rows match m1 and the query has no ORDER BY, but both carry chat-1, so the first row gives
  // the same answer either way.
  constexpr std::string_view kOutboxChat = "SELECT chat_id FROM outbox WHERE message_id = ?1";
  EXPECT_EQ(detail::query_row(storage(), kOutboxChat, {"m1"}, detail::text_at_0), "chat-1");
  constexpr std::string_view kMinCreated =
      "SELECT MIN(created_at) FROM outbox WHERE message_id = ?1";
  EXPECT_EQ(testing::show(detail::query_first_text(storage(), kMinCreated, {"m1"})),
            "2025-01-01T00:00:01+00:00");
  // The aggregate always gives a row: a message without outbox rows reads as absent.
  EXPECT_EQ(testing::show(detail::query_first_text(storage(), kMinCreated, {"m9"})), "<absent>");
  auto missing = detail::query_row(storage(), kOutboxChat, {"m9"}, detail::text_at_0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(detail::is_no_rows(missing.error()));

  constexpr std::string_view kChunkPaths =
      "SELECT rel_path FROM attachment_chunks WHERE attachment_id = ?1 ORDER BY chunk_index ASC";
  EXPECT_EQ(detail::query_rows(storage(), kChunkPaths, {"a"}, detail::text_at_0),
            (std::vector<std::string>{"attachments/a/0", "attachments/a/1"}));
  // No match is an empty list here, not the no-rows error that query_row gives.
  EXPECT_EQ(detail::query_rows(storage(), kChunkPaths, {"none"}, detail::text_at_0),
            std::vector<std::string>());

  using Stale = std::pair<std::string, std::int64_t>;
  // The bound is inclusive: o1 was updated exactly at 00:00:05 and is found, while o2 fails on
  // both status and time. The times compare as text, which works because they share one format and
  // offset.
  auto stale = detail::query_rows(
      storage(),
      "SELECT message_id, retry_count FROM outbox WHERE status = 'sent' AND updated_at <= ?1",
      {"2025-01-01T00:00:05+00:00"}, [](const Statement& row) -> core::Result<Stale> {
        HALVO_TRY_ASSIGN(auto id, row.column_text(0));
        HALVO_TRY_ASSIGN(auto retries, row.column_int(1));
        return Stale{std::move(id), retries};
      });
  EXPECT_EQ(stale, (std::vector<Stale>{{"m1", 2}}));
  EXPECT_EQ(
      detail::query_count(storage(), "SELECT COUNT(*) FROM outbox WHERE chat_id = ?1", {"chat-1"}),
      2);
}

}  // namespace
}  // namespace halvo::storage
