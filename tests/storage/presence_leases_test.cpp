// Presence leases: validation texts, forward-only updates, offsets, the expiry clamp and the
// live-lease reader.
#include "storage/presence_leases.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "outbox_fixture.h"

namespace halvo::storage {
namespace {

using testing::test_time;
using testing::test_time_text;

// Wraps the writer and a raw read of the row, so that the tests compare the stored text itself and
// not what the reader makes of it.
class PresenceLeaseTest : public testing::DeliveryDb {
 protected:
  core::Result<void> upsert(const std::string& peer, const std::string& observed,
                            const std::string& expires) {
    return upsert_presence_lease(storage_, peer, observed, expires, clock_);
  }
  std::string stored(const std::string& peer) {
    return scalar(
        "SELECT observed_at || ' ' || expires_at FROM contact_presence_leases WHERE "
        "peer_id = '" +
        peer + "'");
  }
};

TEST_F(PresenceLeaseTest, ValidationFailuresWriteNothing) {
  struct Case {
    std::string observed, expires, message;
  };
  // The third case has equal times and the fourth an expiry five seconds before the observation: a
  // lease of zero length is refused just as a negative one is.
  const Case cases[] = {
      {"yesterday", test_time_text(60), "invalid presence observed_at"},
      {test_time_text(), "", "invalid presence expires_at"},
      {test_time_text(), test_time_text(), "presence lease must expire after observation"},
      {test_time_text(10), test_time_text(5), "presence lease must expire after observation"},
  };
  for (const auto& c : cases) {
    auto result = upsert("p", c.observed, c.expires);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), core::AppError::internal(c.message));
  }
  // Counted once after all the cases, so a row left by any of them would show here.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_presence_leases"), "0");
}

TEST_F(PresenceLeaseTest, LeaseMovesOnlyForwardAndIsStoredInUtc) {
  // Noon at +02:00 is 10:00 UTC, the instant of test_time_text(), so the stored text has to be
  // converted and not copied.
  ASSERT_TRUE(upsert("p", "2026-03-01T12:00:00+02:00", "2026-03-01T12:01:30+02:00"));
  EXPECT_EQ(stored("p"), test_time_text() + " " + test_time_text(90));
  // Equal expiry: replaced (the new observation is taken).
  ASSERT_TRUE(upsert("p", test_time_text(30), test_time_text(90)));
  EXPECT_EQ(stored("p"), test_time_text(30) + " " + test_time_text(90));
  // Earlier expiry: left alone, still success.
  ASSERT_TRUE(upsert("p", test_time_text(20), test_time_text(80)));
  EXPECT_EQ(stored("p"), test_time_text(30) + " " + test_time_text(90));
  // The expiry alone decides: 200 is later than 90, so the lease is replaced although its
  // observation goes back from 30 to 20.
  ASSERT_TRUE(upsert("p", test_time_text(20), test_time_text(200)));
  EXPECT_EQ(stored("p"), test_time_text(20) + " " + test_time_text(200));
}

TEST_F(PresenceLeaseTest, ExpiryIsClampedToTheLongestAnnouncementLifetime) {
  struct Case {
    std::int64_t observed, expires;
    std::int64_t stored_observed, stored_expires;
  };
  // The clamp is the observation plus 1200 s. In the third case -5000 + 1200 = -3800; in the last
  // the observation is first pulled back to 30, and 30 + 1200 = 1230 is below the claimed 3690.
  const Case cases[] = {
      {0, 1200, 0, 1200},           // the longest valid lifetime is kept
      {0, 86400 * 365, 0, 1200},    // a year-long claim is cut
      {-5000, 10, -5000, -3800},    // already over when clamped: stored, not live
      {3600, 3600 + 90, 30, 1230},  // an observation past the clock skew counts as now + 30 s
  };
  for (const auto& c : cases) {
    // Without this the forward-only rule would hide the third case: its expiry of -3800 is earlier
    // than the 1200 left by the case before it.
    exec("DELETE FROM contact_presence_leases");
    ASSERT_TRUE(upsert("p", test_time_text(c.observed), test_time_text(c.expires)));
    EXPECT_EQ(stored("p"),
              test_time_text(c.stored_observed) + " " + test_time_text(c.stored_expires))
        << c.observed << " " << c.expires;
  }
}

TEST_F(PresenceLeaseTest, LiveLeasesByPeerIdAfterTheInstant) {
  ASSERT_TRUE(upsert("peer-b", test_time_text(), test_time_text(100)));
  ASSERT_TRUE(upsert("peer-a", test_time_text(), test_time_text(200)));
  ASSERT_TRUE(upsert("peer-c", test_time_text(), test_time_text(50)));
  // Inserted directly, as upsert would refuse the observation. Its expiry is far ahead, so the
  // unreadable observation is what keeps it out of the list; the row is skipped and does not fail
  // the read.
  exec("INSERT INTO contact_presence_leases VALUES ('peer-0', 'bad', '2099-01-01T00:00:00Z')");
  // peer-b expires exactly at 100 and is no longer live, so the comparison is strict; peer-c ended
  // at 50.
  auto live = list_live_presence_leases(storage_, test_time(100));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(*live, (std::vector<PresenceLease>{{"peer-a", test_time(), test_time(200)}}));
  // At 10 the three valid leases are live. They were written as b, a, c, so the order checked
  // below comes from the reader.
  auto earlier = list_live_presence_leases(storage_, test_time(10));
  ASSERT_EQ(earlier->size(), 3U);
  EXPECT_EQ((*earlier)[0].peer_id, "peer-a");
  EXPECT_EQ((*earlier)[1].peer_id, "peer-b");
}

}  // namespace
}  // namespace halvo::storage
