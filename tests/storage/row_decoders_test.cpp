// The shared row decoders: table export, delivery receipts, and call-log rows.
#include "storage/row_decoders.h"

#include <gtest/gtest.h>

#include "storage/detail/query.h"
#include "storage/store_fixture.h"

namespace halvo::storage {
namespace {

using testing::TempDir;

// Opens a fresh database for each test and reads rows back through the shared decoders, to pin how
// each treats NULL, numbers and blobs. The storage is created in SetUp, and a failed open there is
// fatal, so no test body runs with an empty optional. Sample rows go in as plain SQL in column
// order.
class RowDecodersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db(tmp_.path());
    ASSERT_TRUE(opened) << opened.error().debug();
    storage_.emplace(std::move(*opened));
  }
  Storage& storage() { return *storage_; }
  TempDir tmp_;
  std::optional<Storage> storage_;
};

TEST_F(RowDecodersTest, ExportWritesEveryCellAsOptionalTextAndRefusesBlobs) {
  ASSERT_TRUE(
      storage().execute_batch("CREATE TABLE export_sample (a, b, c, d);"
                              "INSERT INTO export_sample VALUES (-5, 2.5, NULL, 'text');"));
  auto rows = backup_select_rows(storage(), "SELECT a, b, c, d FROM export_sample", 4);
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (ExportRow{"-5", "2.5", std::nullopt, "text"}));
  // Fewer columns than selected: only the first ones.
  auto two = backup_select_rows(storage(), "SELECT a, b, c, d FROM export_sample", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0], (ExportRow{"-5", "2.5"}));

  // The earlier row is still there and exports well, but one blob cell makes the whole call fail;
  // no partial list is returned.
  ASSERT_TRUE(storage().execute_batch("INSERT INTO export_sample VALUES (1, x'00', 3, 4);"));
  auto blob = backup_select_rows(storage(), "SELECT a, b, c, d FROM export_sample", 4);
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error().detail().find("blob"), std::string::npos);

  // Two calls that are refused before they can give rows: a statement with a parameter, for which
  // the export has no value to bind, and a count of 2 for a query with one column. Asking for too
  // few columns is fine, asking for too many is an Internal error.
  for (auto [sql, count] : {std::pair{"SELECT a FROM export_sample WHERE a = ?1", 1},
                            std::pair{"SELECT a FROM export_sample", 2}}) {
    auto refused = backup_select_rows(storage(), sql, count);
    ASSERT_FALSE(refused) << sql;
    EXPECT_EQ(refused.error().kind(), core::AppErrorKind::Internal);
  }
}

TEST_F(RowDecodersTest, DeliveryReceiptsWriteNullAsEmptyText) {
  ASSERT_TRUE(storage().execute_batch(
      "INSERT INTO delivery_receipts VALUES (NULL, 'm1', 'k', 'delivered', 't1'),"
      "('r2', 'm2', 'k', 'read', 't2');"));
  auto rows = select_delivery_receipts(storage());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (std::vector<std::string>{"", "m1", "k", "delivered", "t1"}));
  EXPECT_EQ((*rows)[1], (std::vector<std::string>{"r2", "m2", "k", "read", "t2"}));
  // The generic export of the same table keeps the NULL as none.
  auto exported = backup_select_rows(storage(), "SELECT * FROM delivery_receipts", 5);
  ASSERT_TRUE(exported);
  EXPECT_EQ((*exported)[0][0], std::nullopt);
}

TEST_F(RowDecodersTest, CallLogRowReadsOnlyAnswerTimeAsOptional) {
  ASSERT_TRUE(storage().execute_batch(
      "INSERT INTO call_log VALUES ('c1', 'chat', 'k', 'outbound', 's', NULL, 'e', 'hangup', 7);"));
  auto select = storage().prepare("SELECT * FROM call_log");
  ASSERT_TRUE(select);
  auto entries = detail::collect_rows(*select, decode_call_log_entry);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0],
            (CallLogEntry{"c1", "chat", "k", "outbound", "s", std::nullopt, "e", "hangup", 7}));

  // The end time is NOT NULL in the table, so the missing value is made with a SELECT of
  // constants. It is the seventh column, which the error names as index 6 because columns count
  // from 0.
  auto no_end = storage().prepare("SELECT 'c', 'chat', 'k', 'inbound', 's', 'a', NULL, 'r', 1");
  ASSERT_TRUE(no_end);
  auto failed = detail::collect_rows(*no_end, decode_call_log_entry);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().detail().find("index 6"), std::string::npos);
}

}  // namespace
}  // namespace halvo::storage
