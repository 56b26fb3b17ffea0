// Outcomes of one delivery attempt: acknowledgement classes, the park decision, the row result
// of every final outcome, the retry schedule, and the results written to a real profile
// database by row id and status.
#include "p2p/delivery/delivery_outcome.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/time.h"
#include "node_fixture.h"
#include "p2p/delivery/retry_schedule.h"
#include "storage/db.h"
#include "storage/outbox.h"

namespace halvo::p2p {
namespace {

// Feeds tables of inputs through the functions that turn the end of a delivery attempt into a row
// result and a retry delay, then writes such results to an outbox table and reads the rows back.
// An outcome is either a peer's answer or an error text. The store tests refill the table before
// each result and compare a row as one string of status, retry count and next retry time. Expected
// times come from the fixture's clock, which stands still during these tests, so the tables can be
// built before the loops run.
DirectSendOutcome answer(std::string status, std::optional<std::string> reason,
                         bool route_absent = false) {
  return {std::move(status), std::move(reason), route_absent, std::nullopt};
}

TEST(DeliveryAckTest, ClassesAndRowResultsOfEveryAnswer) {
  // `result` is what decide_row_result gives with its flag false, `parked_result` with it true. An
  // outcome whose two values are equal is one the flag must not influence.
  struct Case {
    FinalOutcome outcome;
    AckClass ack;  // ignored for error texts
    RowResult result;
    RowResult parked_result;
  };
  // An absent route outranks the status: "received" with the flag set still counts as RouteAbsent.
  // Reasons match by exact case, so "blocked" fails the row while "Blocked" is merely transient.
  // An error text climbs the ladder where an absent-route answer gets the short retry, yet both
  // park when the flag is set.
  const Case cases[] = {
      {answer("no_route", "no_dialable_route", true), AckClass::RouteAbsent, RowResult::ShortRetry,
       RowResult::Parked},
      {answer("received", "no_route_reason_ignored", true), AckClass::RouteAbsent,
       RowResult::ShortRetry, RowResult::Parked},
      {answer("received", std::nullopt), AckClass::Delivered, RowResult::Delivered,
       RowResult::Delivered},
      {answer("rejected", std::nullopt), AckClass::TransientRejection, RowResult::RetryOnLadder,
       RowResult::Parked},
      {answer("rejected", "profile_locked"), AckClass::RemoteProfileLocked,
       RowResult::RetryOnLadder, RowResult::RetryOnLadder},
      {answer("rejected", "storage_unavailable"), AckClass::TransientRejection,
       RowResult::RetryOnLadder, RowResult::Parked},
      {answer("rejected", "blocked"), AckClass::TerminalRejection, RowResult::Failed,
       RowResult::Failed},
      {answer("rejected", "invalid signature"), AckClass::TerminalRejection, RowResult::Failed,
       RowResult::Failed},
      {answer("rejected", "unsupported_envelope_version"), AckClass::TerminalRejection,
       RowResult::Failed, RowResult::Failed},
      {answer("rejected", "Blocked"), AckClass::TransientRejection, RowResult::RetryOnLadder,
       RowResult::Parked},
      // "Not now": the peer is there and takes the message later; it neither parks nor climbs
      // the retry ladder, and the held row waits for its peer's hold.
      {answer("rejected", "rate_limited"), AckClass::TransientRejection, RowResult::NotNow,
       RowResult::NotNow},
      {answer("rejected", "busy"), AckClass::TransientRejection, RowResult::NotNow,
       RowResult::NotNow},
      {std::string("timeout"), AckClass::RouteAbsent, RowResult::RetryOnLadder, RowResult::Parked},
      {std::string("peer is not reachable"), AckClass::RouteAbsent, RowResult::RetryOnLadder,
       RowResult::Parked},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    // An error text holds no answer to classify, so get_if gives null and only the row result is
    // checked.
    if (const auto* reply = std::get_if<DirectSendOutcome>(&c.outcome)) {
      EXPECT_EQ(classify_delivery_ack(*reply), c.ack);
    }
    EXPECT_EQ(decide_row_result(c.outcome, false), c.result);
    EXPECT_EQ(decide_row_result(c.outcome, true), c.parked_result);
  }
}

TEST(DeliveryAckTest, ParkDecision) {
  const std::optional<std::string> none;
  const std::optional<std::string> no_bootstrap = std::string("no_store_and_forward_bootstrap");
  struct Case {
    bool wanted, lan;
    std::optional<MailboxMode> mode;
    std::optional<std::string> reason;
    bool offline, park;
  };
  // Parking needs a wanted delivery, no LAN and no mailbox mode; the last three rows each break
  // one of these. Being offline also prevents it, unless the reason is the missing bootstrap: rows
  // two and three differ in that reason alone.
  const Case cases[] = {
      {true, false, std::nullopt, none, false, true},
      {true, false, std::nullopt, none, true, false},
      {true, false, std::nullopt, no_bootstrap, true, true},
      {true, true, std::nullopt, no_bootstrap, false, false},
      {true, false, MailboxMode::OfflineStoreAndForward, none, false, false},
      {false, false, std::nullopt, no_bootstrap, false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(should_park_until_network_event(c.wanted, c.lan, c.mode, c.reason, c.offline), c.park)
        << i;
  }
}

TEST(RetryScheduleTest, DelaysFollowTheLadderUnderTheAgeCap) {
  // 7 hours is 25200 s, beyond the last age step, so the cap is 1500 s. From 60 s on the delay
  // doubles: 960 would become 1920 and is cut to 1500. At 600 s of age the cap is 30, which
  // already cuts the third delay from 60.
  const std::optional<std::int64_t> old_row = 7 * 3600;
  const std::optional<std::int64_t> young_row = 600;
  const std::int64_t old_ladder[] = {5, 15, 60, 120, 240, 480, 960, 1500, 1500, 1500, 1500, 1500};
  for (std::int64_t n = 0; n < 12; ++n)
    EXPECT_EQ(outbox_retry_delay_seconds(n, old_row), old_ladder[n]) << n;
  const std::int64_t young_ladder[] = {5, 15, 30, 30, 30};
  for (std::int64_t n = 0; n < 5; ++n)
    EXPECT_EQ(outbox_retry_delay_seconds(n, young_row), young_ladder[n]) << n;
  // A negative retry count is treated like zero and gets the first delay.
  EXPECT_EQ(outbox_retry_delay_seconds(-3, young_row), 5);
  struct Cap {
    std::optional<std::int64_t> age;
    std::int64_t cap;
  };
  // Each age limit belongs to the lower step: 1800 s still gives 30 and 1801 s gives 300. A
  // creation time in the future (-50) counts as young, while an unknown age gets the 300 s cap.
  const Cap caps[] = {{std::nullopt, 300}, {-50, 30},   {1800, 30},   {1801, 300},
                      {7200, 300},         {7201, 900}, {21600, 900}, {21601, 1500}};
  for (const auto& c : caps)
    EXPECT_EQ(outbox_retry_cap_seconds(c.age), c.cap) << c.age.value_or(-1);
  EXPECT_EQ(outbox_retry_delay_seconds(2, std::nullopt), 60);
  EXPECT_EQ(outbox_retry_delay_seconds(3, std::nullopt), 120);
  EXPECT_EQ(outbox_retry_delay_seconds(4, std::nullopt), 240);
  // The ladder would give 480 here; the cap for an unknown age cuts it to 300.
  EXPECT_EQ(outbox_retry_delay_seconds(5, std::nullopt), 300);

  const auto now = testing::test_time();
  EXPECT_EQ(outbox_row_age_seconds(core::format_rfc3339(now - std::chrono::seconds(90)), now), 90);
  // An unreadable creation time gives no age rather than an error. Such a row is then retried
  // under the 300 s cap and does not become stale.
  EXPECT_EQ(outbox_row_age_seconds("yesterday", now), std::nullopt);
  EXPECT_FALSE(outbox_row_is_stale(86399));
  // The limit is inclusive: a row is stale from exactly 24 hours, 86400 s, on.
  EXPECT_TRUE(outbox_row_is_stale(86400));
  EXPECT_FALSE(outbox_row_is_stale(std::nullopt));
}

class RowResultStoreTest : public testing::ProfileStore {
 protected:
  RowResultStoreTest() {
    auto opened = storage::open_db(dir_);
    // The ASSERT macros return from the function they stand in, which a constructor does not
    // allow, hence EXPECT.
    EXPECT_TRUE(opened.has_value());
    db_.emplace(std::move(*opened));
  }

  // Every row belongs to message m1, so rows differ by id and recipient only. next_retry_at starts
  // as NULL, which row() shows as "-". The values go into the SQL text unescaped and must not
  // contain quotes.
  void add_row(const std::string& id, const std::string& recipient, const std::string& status,
               std::int64_t retries) {
    const std::string at = core::format_rfc3339(clock_.wall_now());
    exec(
        "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, "
        "status, retry_count, next_retry_at, created_at, updated_at) VALUES ('" +
        id + "', 'm1', 'chat-1', '" + recipient + "', '{}', '" + status + "', " +
        std::to_string(retries) + ", NULL, '" + at + "', '" + at + "')");
  }

  std::string row(const std::string& id) {
    auto got = storage::get_outbox_row(*db_, id);
    EXPECT_TRUE(got.has_value() && got->has_value());
    const auto& r = **got;
    return r.status + " " + std::to_string(r.retry_count) + " " + r.next_retry_at.value_or("-");
  }

  // The age is carried by the job's own created_at. add_row stamps the stored row with the current
  // time, so the "deferred" case below shows that staleness is judged from the job.
  OutboxJob job(const std::string& id, std::int64_t retries, std::int64_t age_seconds) {
    return OutboxJob{
        .row_id = id,
        .message_id = "m1",
        .retry_count = retries,
        .created_at = core::format_rfc3339(clock_.wall_now() - std::chrono::seconds(age_seconds)),
        .recipient_peer = testing::test_peer(1)};
  }

  std::string at(std::int64_t seconds) {
    return core::format_rfc3339(clock_.wall_now() + std::chrono::seconds(seconds));
  }

  std::optional<storage::Storage> db_;
};

// Each result on the attempt's own row: the other recipient's row of the same message stays.
TEST_F(RowResultStoreTest, ResultsWriteOnlyTheAttemptsRow) {
  struct Case {
    RowResult result;
    std::int64_t retries;
    std::int64_t age;
    std::string expected;  // status, retry count, next retry time
  };
  // The delay is looked up with the count before it is raised: 4 retries at 7 hours give 240 s and
  // a stored count of 5. At 60 s of age the third delay is cut to 30. Only the ladder raises the
  // count. At 86400 s the row is deferred without a retry time, one second earlier it is still
  // retried.
  const Case cases[] = {
      {RowResult::RetryOnLadder, 4, 7 * 3600, "pending 5 " + at(240)},
      {RowResult::RetryOnLadder, 2, 60, "pending 3 " + at(30)},
      {RowResult::ShortRetry, 4, 60, "pending 4 " + at(30)},
      {RowResult::Parked, 4, 60, "pending 4 " + at(1800)},
      {RowResult::Failed, 4, 60, "failed 4 -"},
      {RowResult::Delivered, 4, 60, "delivered 4 -"},
      {RowResult::RetryOnLadder, 4, 86400, "deferred 4 -"},
      {RowResult::ShortRetry, 4, 86399, "pending 4 " + at(30)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    exec("DELETE FROM outbox");
    add_row("mine", "pk-a", "sent", c.retries);
    add_row("theirs", "pk-b", "pending", 7);
    auto changed = apply_row_result(*db_, job("mine", c.retries, c.age), c.result, clock_);
    ASSERT_TRUE(changed.has_value());
    EXPECT_TRUE(*changed);
    EXPECT_EQ(row("mine"), c.expected);
    // The second row shares the message id, so an update keyed by message instead of row id would
    // show up here.
    EXPECT_EQ(row("theirs"), "pending 7 -");
  }
}

// A row its peer asked to wait keeps its retry count and waits the peer's hold, also when its
// message is old enough to be deferred: the peer is plainly reachable.
TEST_F(RowResultStoreTest, ANotNowRowWaitsItsPeersHoldWithItsRetryCount) {
  // The second age, two days, is past the 86400 s at which a ladder retry would defer the row.
  for (const std::int64_t age : {std::int64_t{60}, std::int64_t{2 * 86400}}) {
    exec("DELETE FROM outbox");
    add_row("mine", "pk-a", "sent", 4);
    OutboxRowRef ref = row_ref(job("mine", 4, age));
    // The hold is set on the row reference, so the job is converted first. The 45 s replace any
    // ladder delay.
    ref.hold = std::chrono::seconds(45);
    ASSERT_TRUE(*apply_row_result(*db_, ref, RowResult::NotNow, clock_));
    EXPECT_EQ(row("mine"), "pending 4 " + at(45)) << age;
  }
}

// A late answer of an earlier attempt never revives a finished row.
TEST_F(RowResultStoreTest, LateResultsLeaveFinishedRowsAlone) {
  const RowResult late[] = {RowResult::RetryOnLadder, RowResult::ShortRetry, RowResult::Parked,
                            RowResult::Failed};
  for (const char* finished : {"delivered", "failed"}) {
    for (const auto result : late) {
      exec("DELETE FROM outbox");
      add_row("mine", "pk-a", finished, 2);
      // An empty result would mean a database error; a value of false means that the update
      // matched no row it may change.
      auto changed = apply_row_result(*db_, job("mine", 2, 60), result, clock_);
      ASSERT_TRUE(changed.has_value());
      EXPECT_FALSE(*changed) << finished;
      EXPECT_EQ(row("mine"), std::string(finished) + " 2 -");
    }
  }
  exec("DELETE FROM outbox");
  add_row("mine", "pk-a", "delivered", 2);
  // A repeated Delivered on a delivered row also reports no change.
  EXPECT_FALSE(*apply_row_result(*db_, job("mine", 2, 60), RowResult::Delivered, clock_));
}

}  // namespace
}  // namespace halvo::p2p
