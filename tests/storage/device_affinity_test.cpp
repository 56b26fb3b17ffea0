// Chat device affinity (last writer wins) and per-device failed attempts.
#include "storage/device_affinity.h"

#include <gtest/gtest.h>

#include "outbox_fixture.h"
#include "storage/outbox_selection.h"
#include "storage/store_fixture.h"

namespace halvo::storage {
namespace {

using testing::test_time_text;

class DeviceAffinityTest : public testing::DeliveryDb {};

TEST_F(DeviceAffinityTest, LastWriterWinsPerChatAndAccount) {
  EXPECT_EQ(*get_chat_device_affinity(storage_, "chat", "acct"), std::nullopt);
  ASSERT_TRUE(set_chat_device_affinity(storage_, "chat", "acct", "d1", "peer-1",
                                       kAffinityReasonInboundContent, test_time_text(1)));
  ASSERT_TRUE(set_chat_device_affinity(storage_, "chat", "acct", "d2", "peer-2", "manual",
                                       test_time_text(2)));
  ASSERT_TRUE(
      set_chat_device_affinity(storage_, "chat", "other", "d9", "peer-9", "x", test_time_text(3)));
  EXPECT_EQ(*get_chat_device_affinity(storage_, "chat", "acct"), "peer-2");
  EXPECT_EQ(*get_chat_device_affinity(storage_, "chat-2", "acct"), std::nullopt);
  EXPECT_EQ(scalar("SELECT preferred_device_id || reason || updated_at FROM chat_device_affinity "
                   "WHERE account_id = 'acct'"),
            "d2manual" + test_time_text(2));
}

TEST_F(DeviceAffinityTest, FailedAttemptsCountedPerMessageAndDevice) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(record_outbox_device_attempt(storage_, "m1", "d1", kDeviceAttemptFailed,
                                             std::nullopt, clock_));
  }
  ASSERT_TRUE(record_outbox_device_attempt(storage_, "m1", "d2", "failed", "timeout", clock_));
  ASSERT_TRUE(record_outbox_device_attempt(storage_, "m2", "d1", "failed", std::nullopt, clock_));
  ASSERT_TRUE(
      record_outbox_device_attempt(storage_, "m1", "d1", "succeeded", std::nullopt, clock_));
  EXPECT_EQ(*count_failed_device_attempts(storage_, "m1", "d1"), 2);
  EXPECT_EQ(*count_failed_device_attempts(storage_, "m1", "d2"), 1);
  EXPECT_EQ(*count_failed_device_attempts(storage_, "m3", "d1"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT attempt_id) FROM outbox_device_attempts"), "5");
  EXPECT_EQ(scalar("SELECT started_at = finished_at AND started_at = '" + test_time_text() +
                   "' FROM outbox_device_attempts LIMIT 1"),
            "1");
}

// A peer's wake clears the failed attempts of that peer's devices only. With none to clear it
// only reads: every drain of a woken peer runs it, and a DELETE that finds nothing would still
// take the write lock beside the sends and delivered marks (here held by another connection,
// which it would have waited 5 s for, then failed).
TEST_F(DeviceAffinityTest, AWakeClearsItsPeersFailedAttemptsAndWritesNothingWhenThereAreNone) {
  add_device("acct", "d1", "peer-1");
  add_device("acct", "d2", "peer-2");
  ASSERT_TRUE(record_outbox_device_attempt(storage_, "m1", "d1", kDeviceAttemptFailed, std::nullopt,
                                           clock_));
  ASSERT_TRUE(record_outbox_device_attempt(storage_, "m1", "d2", kDeviceAttemptFailed, std::nullopt,
                                           clock_));
  ASSERT_TRUE(
      record_outbox_device_attempt(storage_, "m2", "d1", "succeeded", std::nullopt, clock_));
  {
    testing::RawDb writer(dir_.path() / "profile" / "halvo.sqlite3");
    writer.exec("BEGIN IMMEDIATE; UPDATE outbox_device_attempts SET reason = 'x' WHERE 0;");
    sqlite3_busy_timeout(writer.get(), 0);
    EXPECT_TRUE(clear_failed_device_attempts_of_peer(storage_, "peer-9"));
    writer.exec("ROLLBACK;");
  }
  ASSERT_TRUE(clear_failed_device_attempts_of_peer(storage_, "peer-1"));
  EXPECT_EQ(*count_failed_device_attempts(storage_, "m1", "d1"), 0);
  EXPECT_EQ(*count_failed_device_attempts(storage_, "m1", "d2"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox_device_attempts WHERE device_id = 'd1'"), "1");
}

}  // namespace
}  // namespace halvo::storage
