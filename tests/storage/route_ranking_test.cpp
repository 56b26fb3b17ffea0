// Route ranking and dial back-off: the score table, the dial order and list, the most recent
// good route, and the jittered exponential cool-down on a virtual clock.
#include "storage/route_ranking.h"
#include "storage/store_additions.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "outbox_fixture.h"
#include "storage/contact_routes.h"

namespace halvo::storage {
namespace {

using testing::test_peer_id;
using testing::test_time;
using testing::test_time_text;

// Checks the two pure functions, score_contact_route and route_failure_delay_seconds, with tables
// of worked values, then drives the stored routes through a database and a virtual clock. A lower
// score is dialled earlier. Upserts and dial outcomes write contact_peer_routes, and the ranking,
// dial-list and blocked checks read those rows against clock_, so a test moves time with advance
// or set_wall and never waits. The fixture adds the contact for P before each test body, which
// storing any route for P depends on.
const std::string P = test_peer_id(1);
// Stored and returned addresses end in the peer id, while the tests mostly pass the short form.
// Wrapping an expected address in this gives the canonical text to compare with.
std::string at(const std::string& addr) {
  return addr + "/p2p/" + P;
}

TEST(ScoreContactRoute, ScoreTable) {
  const auto now = test_time();
  auto route = [](std::string addr, std::string source) {
    ContactRoute r;
    r.multiaddr = at(addr);
    r.source = std::move(source);
    return r;
  };
  struct Case {
    const char* name;
    ContactRoute route;
    std::int64_t score;
  };
  ContactRoute lan_success = route("/ip4/192.168.1.5/tcp/1", "dial_success");
  lan_success.success_count = 3;
  lan_success.last_success_at = test_time_text(-7200);
  // Each failure adds 15 points and the count stops at 20, so 25 failures add 300. The last one is
  // 7201 s old, just over two hours, and adds nothing for being recent: 900 for public TCP + 500
  // for kad + 300 = 1700.
  ContactRoute failing = route("/ip4/203.0.113.1/tcp/1", "kad");
  failing.failure_count = 25;
  failing.last_failure_at = test_time_text(-7201);
  // A single failure costs 15, and being only a minute old costs 19 more: 900 + 500 + 15 + 19 =
  // 1434. With the row above, this separates the cost of the count from the cost of recency.
  ContactRoute fresh_fail = route("/ip4/203.0.113.1/tcp/1", "kad");
  fresh_fail.failure_count = 1;
  fresh_fail.last_failure_at = test_time_text(-60);
  ContactRoute stale = route("/ip4/203.0.113.1/tcp/1", "dial_success");
  stale.success_count = 20;
  stale.last_success_at = test_time_text(-30 * 3600);
  // A success time that can't be parsed is charged the full 180 staleness points, the same as the
  // 30 hour old success, while its four successes still earn 100: 900 + 100 + 180 - 100 = 1080.
  ContactRoute undated = route("/ip4/203.0.113.1/tcp/1", "identify");
  undated.success_count = 4;
  undated.last_success_at = "not a time";
  ContactRoute just_now = route("/ip4/203.0.113.1/udp/1/quic-v1", "identify");
  just_now.success_count = 1;
  just_now.last_success_at = test_time_text(0);
  const Case cases[] = {
      {"lan mdns", route("/ip4/192.168.1.5/tcp/1", "mdns"), 200},
      {"public quic identify", route("/ip4/203.0.113.1/udp/1/quic-v1", "identify"), 700},
      {"relayed relay_circuit",
       route("/ip4/203.0.113.1/tcp/1/p2p/" + test_peer_id(9) + "/p2p-circuit", "relay_circuit"),
       900},
      {"public tcp invite", route("/ip4/203.0.113.1/tcp/1", "invite"), 1700},
      {"public quic signed presence", route("/ip4/203.0.113.1/udp/1/quic-v1", "signed_presence"),
       650},
      {"unknown source ranks like invite", route("/ip4/203.0.113.1/tcp/1", "dial_failure"), 1700},
      {"lan success two hours ago", lan_success, 1020},
      {"25 failures count as 20", failing, 900 + 500 + 300},
      {"failure a minute ago", fresh_fail, 900 + 500 + 15 + 19},
      // 30 h: staleness min(1800-360,1080)/6 = 180, bonus capped at 50.
      {"stale success", stale, 900 + 180 - 50},
      {"success without a readable time", undated, 900 + 100 + 180 - 100},
      {"success this minute", just_now, 600 + 100 - 60 - 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(score_contact_route(c.route, now), c.score) << c.name;
  }
}

// The base delay is 10 s doubled per failure, with the exponent held between 0 and 8: 30 failures
// give 10 * 256 = 2560 and -4 counts as 0. The jitter comes from the clock's nanosecond part
// modulo 21, less 10, as a percentage. So 0 means -10 % (2304), 10 means none and 20 means +10 %
// (2816); 41 wraps round to 20 and turns 10 s into 11 s.
TEST(RouteFailureDelay, ExponentialWithNanosecondJitter) {
  struct Case {
    std::optional<std::int64_t> failures;
    std::int64_t nanos;
    std::int64_t delay;
  };
  const Case cases[] = {
      {std::nullopt, 0, 9},
      {std::nullopt, 10, 10},
      {std::nullopt, 20, 11},
      {0, 10, 10},
      {1, 10, 20},
      {2, 10, 40},
      {8, 10, 2560},
      {30, 0, 2304},
      {30, 20, 2816},
      {-4, 10, 10},
      {0, 21 + 20, 11},
      {0, 999'999'999, 10 + (10 * 1) / 100},
  };
  for (const auto& c : cases) {
    const auto now = test_time() + std::chrono::nanoseconds(c.nanos);
    EXPECT_EQ(route_failure_delay_seconds(c.failures, now), c.delay)
        << c.failures.value_or(-1) << " " << c.nanos;
  }
}

class RouteRankingTest : public testing::DeliveryDb {
 protected:
  // Routes are stored only for a known contact, so without this row the upserts and dial records
  // for P would leave the table empty.
  RouteRankingTest() { add_contact("c1", P, "pk-a"); }
  void upsert(const std::vector<std::string>& addrs, std::string_view source) {
    ASSERT_TRUE(upsert_contact_route(storage_, P, addrs, source, clock_).has_value());
  }
  // Looks the row up by its full address, so pass the short form without the peer id. A NULL cell
  // comes back as the text "<null>".
  std::string col(const std::string& column, const std::string& addr) {
    return scalar("SELECT " + column + " FROM contact_peer_routes WHERE multiaddr = '" + at(addr) +
                  "'");
  }
};

// With the scores of the table above, the order is 200 for mdns on the LAN, 650 for signed
// presence, 700 for identify, 1400 for both kad routes and 1700 for invite. The two kad routes are
// passed with .4 first but come back with .3 first, so a tie is settled by the address and not by
// the order of arrival.
TEST_F(RouteRankingTest, DialOrderTiesExtrasAndLanOnly) {
  upsert({"/ip4/203.0.113.1/tcp/1"}, "invite");
  upsert({"/ip4/203.0.113.2/udp/1/quic-v1"}, "identify");
  upsert({"/ip4/192.168.1.5/tcp/1"}, "mdns");
  upsert({"/ip4/203.0.113.4/tcp/1", "/ip4/203.0.113.3/tcp/1"}, "kad");  // equal scores
  ASSERT_TRUE(store_signed_presence_routes(
                  storage_, P, std::vector<std::string>{"/ip4/203.0.113.5/udp/1/quic-v1"},
                  test_time_text(), test_time_text(60), clock_)
                  .has_value());
  // The expiry "never" is not a readable time, and the route does not appear in the expected list:
  // a signed-presence route needs an expiry that can be parsed and lies ahead.
  ASSERT_TRUE(store_signed_presence_routes(
                  storage_, P, std::vector<std::string>{"/ip4/203.0.113.6/udp/1/quic-v1"},
                  test_time_text(), "never", clock_)
                  .has_value());
  const std::vector<std::string> expected = {
      at("/ip4/192.168.1.5/tcp/1"),         at("/ip4/203.0.113.5/udp/1/quic-v1"),
      at("/ip4/203.0.113.2/udp/1/quic-v1"), at("/ip4/203.0.113.3/tcp/1"),
      at("/ip4/203.0.113.4/tcp/1"),         at("/ip4/203.0.113.1/tcp/1")};
  EXPECT_EQ(*rank_contact_routes(storage_, P, false, clock_), expected);
  EXPECT_EQ(*rank_contact_routes(storage_, P, true, clock_),
            std::vector<std::string>{at("/ip4/192.168.1.5/tcp/1")});

  // One extra for each case: the first is already stored and is not repeated, the second is public
  // and lacks the peer id, the third is loopback and is dropped, the fourth is private. Two
  // survive, so the list grows from 6 to 8, with the extras after all ranked routes in the order
  // given.
  const std::vector<std::string> extras = {at("/ip4/203.0.113.1/tcp/1"), "/ip4/203.0.113.9/tcp/9",
                                           "/ip4/127.0.0.1/tcp/1", "/ip4/10.0.0.9/tcp/9"};
  auto all = dial_addrs_for_peer(storage_, P, extras, false, clock_);
  ASSERT_EQ(all->size(), expected.size() + 2);
  EXPECT_EQ((*all)[6], at("/ip4/203.0.113.9/tcp/9"));
  EXPECT_EQ((*all)[7], at("/ip4/10.0.0.9/tcp/9"));
  // LAN-only filters both sources: one stored route and one extra remain, and the stored one still
  // comes first.
  auto lan = dial_addrs_for_peer(storage_, P, extras, true, clock_);
  EXPECT_EQ(*lan,
            (std::vector<std::string>{at("/ip4/192.168.1.5/tcp/1"), at("/ip4/10.0.0.9/tcp/9")}));

  // The signed-presence route lapses with its expiry.
  clock_.advance(std::chrono::seconds(60));
  // The clock now stands exactly at the expiry, so a route is already gone at that second and not
  // one later.
  EXPECT_EQ(rank_contact_routes(storage_, P, false, clock_)->size(), expected.size() - 1);
}

// The two extras are one address, without and with the peer id. Duplicates are removed after the
// peer id is added, so a single entry comes back.
TEST_F(RouteRankingTest, NoRowsGiveOnlyCanonicalExtras) {
  EXPECT_TRUE(rank_contact_routes(storage_, P, false, clock_)->empty());
  EXPECT_EQ(*most_recent_successful_route(storage_, P, false, clock_), std::nullopt);
  const std::vector<std::string> extras = {"/ip4/203.0.113.9/tcp/9",
                                           "/ip4/203.0.113.9/tcp/9/p2p/" + P};
  EXPECT_EQ(*dial_addrs_for_peer(storage_, P, extras, false, clock_),
            std::vector<std::string>{at("/ip4/203.0.113.9/tcp/9")});
}

TEST_F(RouteRankingTest, FailureCoolDownRunsOnTheVirtualClockAndSuccessClearsIt) {
  const std::string a = "/ip4/203.0.113.1/tcp/1";
  upsert({a}, "kad");
  // Nanosecond part 10: no jitter, so the cool-downs are exactly 10, 20, 40 s.
  clock_.set_wall(test_time() + std::chrono::nanoseconds(10));
  // Each round checks both sides of the limit. One second before the end the route is blocked and
  // missing from the ranking; at the exact end it is free again. Whole-second steps keep the
  // nanosecond part at 10, so no round gets jitter.
  for (std::int64_t delay : {10, 20, 40}) {
    ASSERT_TRUE(record_route_dial_failure(storage_, P, a, "refused", clock_).has_value());
    clock_.advance(std::chrono::seconds(delay - 1));
    EXPECT_TRUE(*is_route_blocked(storage_, P, a, clock_)) << delay;
    EXPECT_TRUE(rank_contact_routes(storage_, P, false, clock_)->empty());
    clock_.advance(std::chrono::seconds(1));
    EXPECT_FALSE(*is_route_blocked(storage_, P, at(a), clock_)) << delay;
    EXPECT_EQ(rank_contact_routes(storage_, P, false, clock_)->size(), 1U);
  }
  EXPECT_EQ(col("failure_count", a), "3");
  EXPECT_EQ(col("last_error", a), "refused");
  // This fourth failure starts a new cool-down of which no time passes, so the unblocked state
  // checked below can only come from the success.
  ASSERT_TRUE(record_route_dial_failure(storage_, P, a, "again", clock_).has_value());
  ASSERT_TRUE(record_route_dial_success(storage_, P, a, clock_).has_value());
  EXPECT_FALSE(*is_route_blocked(storage_, P, a, clock_));
  EXPECT_EQ(col("source", a) + col("blocked_until", a) + col("last_error", a),
            "dial_success<null><null>");
  // The two columns are read as joined text: "14" is one success and four failures, not fourteen.
  // The success leaves the lifetime failure count alone.
  EXPECT_EQ(col("success_count", a) + col("failure_count", a), "14");
  // Undialable addresses write nothing.
  ASSERT_TRUE(record_route_dial_failure(storage_, P, "/ip4/127.0.0.1/tcp/1", "x", clock_));
  EXPECT_FALSE(*is_route_blocked(storage_, P, "/ip4/127.0.0.1/tcp/1", clock_));
  EXPECT_EQ(*count_contact_routes(storage_), 1);
}

// The cool-down doubles with the failures since the route last worked: a route that failed
// eight times, then worked, is cooled 10 s after its next failure, not 2560 s; its lifetime count,
// which the ranking reads, keeps growing.
TEST_F(RouteRankingTest, ASuccessEndsTheRunOfFailuresTheCoolDownDoublesWith) {
  const std::string a = "/ip4/203.0.113.1/tcp/1";
  upsert({a}, "kad");
  clock_.set_wall(test_time() + std::chrono::nanoseconds(10));  // no jitter
  // Gives what is left of the cool-down. The clock stands still in this test, so right after a
  // failure that is the full delay.
  const auto cooled_for = [&] {
    const auto until = core::parse_rfc3339(col("blocked_until", a));
    EXPECT_TRUE(until.has_value());
    return std::chrono::duration_cast<std::chrono::seconds>(*until - clock_.wall_now()).count();
  };
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(record_route_dial_failure(storage_, P, a, "refused", clock_).has_value());
  }
  // The first failure waits 10 s and each later one doubles it, so the eighth gives 10 * 2^7 =
  // 1280 s. The 2560 s would come with the ninth in a row.
  EXPECT_EQ(cooled_for(), 1280);
  ASSERT_TRUE(record_route_dial_success(storage_, P, a, clock_).has_value());
  ASSERT_TRUE(record_route_dial_failure(storage_, P, a, "refused", clock_).has_value());
  EXPECT_EQ(cooled_for(), 10);
  ASSERT_TRUE(record_route_dial_failure(storage_, P, a, "refused", clock_).has_value());
  EXPECT_EQ(cooled_for(), 20);
  // Eight failures before the success and two after it: the lifetime count does not restart with
  // the run.
  EXPECT_EQ(col("failure_count", a), "10");
  // Removing the route ends its run; stored again, it starts from 10 s.
  exec("DELETE FROM contact_peer_routes WHERE multiaddr = '" + at(a) + "'");
  // The row was deleted with plain SQL, not through a storage call, and its run still went with
  // it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM route_failure_runs"), "0");
}

// A profile stored before the runs were kept: a route that failed after its last success counts
// its lifetime failures as its run until it works again; one that worked since has no run.
TEST_F(RouteRankingTest, RunsOfRoutesStoredBeforeAreFilledFromTheirLastOutcomes) {
  const std::string failing = "/ip4/203.0.113.1/tcp/1";
  const std::string recovered = "/ip4/203.0.113.2/tcp/2";
  upsert({failing, recovered}, "kad");
  // Larger offsets are later times: this route succeeded at +1 s and failed at +10 s, so its last
  // outcome is a failure. The second update swaps the two times to make the recovered route.
  exec("UPDATE contact_peer_routes SET failure_count = 5, last_failure_at = '" +
       test_time_text(10) + "', last_success_at = '" + test_time_text(1) + "' WHERE multiaddr = '" +
       at(failing) + "'");
  exec("UPDATE contact_peer_routes SET failure_count = 5, last_failure_at = '" + test_time_text(1) +
       "', last_success_at = '" + test_time_text(10) + "' WHERE multiaddr = '" + at(recovered) +
       "'");
  // The rebuild derives the runs from the route rows, so it has to come after both updates. Only
  // the failing address is then expected, with its lifetime count of 5 as the run.
  ASSERT_TRUE(rebuild_maintained_counts(storage_).has_value());
  EXPECT_EQ(scalar("SELECT multiaddr || ':' || failures FROM route_failure_runs"),
            at(failing) + ":5");
}

TEST_F(RouteRankingTest, FailedDialToUnstoredAddressIsNotTopRanked) {
  upsert({"/ip4/203.0.113.2/tcp/2"}, "invite");
  const std::string unknown = "/ip4/192.168.1.9/tcp/9";
  ASSERT_TRUE(record_route_dial_failure(storage_, P, unknown, "timeout", clock_).has_value());
  EXPECT_EQ(col("source", unknown), "dial_failure");
  EXPECT_EQ(col("failure_count", unknown), "1");
  const auto blocked = core::parse_rfc3339(col("blocked_until", unknown));
  ASSERT_TRUE(blocked.has_value());
  // The nanosecond part is not pinned in this test, so the first 10 s cool-down may be off by up
  // to 10 % either way: 9 to 11 s.
  EXPECT_GE(*blocked - clock_.wall_now(), std::chrono::seconds(9));
  EXPECT_LE(*blocked - clock_.wall_now(), std::chrono::seconds(11));
  // An hour is far beyond the cool-down of at most 11 s. Without this step the failed address
  // would still be blocked and the ranking would hold one route, not two.
  clock_.advance(std::chrono::hours(1));
  // The LAN class alone would put it first; the placeholder source and its failure do not
  // make it outrank a stored public route by more than its address class.
  const auto ranked = *rank_contact_routes(storage_, P, false, clock_);
  ASSERT_EQ(ranked.size(), 2U);
  // A later real source replaces the placeholder.
  upsert({unknown}, "identify");
  EXPECT_EQ(col("source", unknown), "identify");
  // A success of an unstored address stores it as a dial success.
  ASSERT_TRUE(record_route_dial_success(storage_, P, "/ip4/203.0.113.7/tcp/7", clock_));
  EXPECT_EQ(
      col("source", "/ip4/203.0.113.7/tcp/7") + col("success_count", "/ip4/203.0.113.7/tcp/7"),
      "dial_success1");
  // No contact: nothing stored, still success.
  ASSERT_TRUE(record_route_dial_failure(storage_, test_peer_id(5), unknown, "x", clock_));
  // The three rows are the invite route, the LAN address that failed first and the .7 address
  // stored by its success. The failure recorded for the peer without a contact added none.
  EXPECT_EQ(*count_contact_routes(storage_), 3);
}

// The newest success, 10 s ago, is still blocked for one second, and the next, 100 s ago, has a
// later failure, so the 300 s old one wins. Once the block ends the newest is chosen. All three
// are public, so asking for LAN only finds nothing.
TEST_F(RouteRankingTest, MostRecentSuccessfulRoute) {
  const std::string old_ok = "/ip4/203.0.113.1/tcp/1";
  const std::string failed_since = "/ip4/203.0.113.2/tcp/1";
  const std::string blocked = "/ip4/203.0.113.3/tcp/1";
  upsert({old_ok, failed_since, blocked}, "kad");
  exec("UPDATE contact_peer_routes SET last_success_at = '" + test_time_text(-300) +
       "' WHERE multiaddr = '" + at(old_ok) + "'");
  exec("UPDATE contact_peer_routes SET last_success_at = '" + test_time_text(-100) +
       "', last_failure_at = '" + test_time_text(-50) + "' WHERE multiaddr = '" + at(failed_since) +
       "'");
  exec("UPDATE contact_peer_routes SET last_success_at = '" + test_time_text(-10) +
       "', blocked_until = '" + test_time_text(1) + "' WHERE multiaddr = '" + at(blocked) + "'");
  EXPECT_EQ(*most_recent_successful_route(storage_, P, false, clock_), at(old_ok));
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(*most_recent_successful_route(storage_, P, false, clock_), at(blocked));
  EXPECT_EQ(*most_recent_successful_route(storage_, P, true, clock_), std::nullopt);
}

}  // namespace
}  // namespace halvo::storage
