// Clock-skew samples from Date headers and the warning states of the median check.
#include "p2p/base/clock_skew.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "core/time.h"
#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::test_time;

TEST(ClockSkewParse, Rfc2822Dates) {
  struct Case {
    std::string text;
    std::optional<std::string> utc;
  };
  const Case cases[] = {
      {"Sun, 01 Mar 2026 10:00:50 GMT", "2026-03-01T10:00:50+00:00"},
      {"1 Mar 2026 10:00 +0130", "2026-03-01T08:30:00+00:00"},
      {"Sun, 01 Mar 2026 10:00:00 -0500", "2026-03-01T15:00:00+00:00"},
      {"Sun, 01 Mar 2026 10:00:00 EST", "2026-03-01T15:00:00+00:00"},
      {"Mon, 01 Mar 2026 10:00:00 GMT", std::nullopt},  // 1 March 2026 is a Sunday
      {"Sun, 31 Feb 2026 10:00:00 GMT", std::nullopt},
      {"Sun, 01 Mar 2026 25:00:00 GMT", std::nullopt},
      {"Sun, 01 Mar 2026 10:00:00", std::nullopt},
      {"Sun, 01 Mar 2026 10:00:00 GMT trailing", std::nullopt},
      {"2026-03-01T10:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc2822(c.text);
    EXPECT_EQ(parsed ? std::optional(core::format_rfc3339(*parsed)) : std::nullopt, c.utc)
        << c.text;
  }
}

TEST(ClockSkewParse, SourceLabels) {
  struct Case {
    std::string url;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"https://Helper.Example.ORG:8443/presence", "helper.example.org"},
      {"https://helper.example.org", "helper.example.org"},
      // A bracketed IPv6 host is cut at its first colon.
      {"https://[::ffff:c000:201]:443/x", "["},
      {"https://[2001:db8::1]/x", "[2001"},
      {"helper.example.org/x", std::nullopt},
      {"https:///path", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clock_skew_source(c.url), c.label) << c.url;
  }
}

class ClockSkewTest : public ::testing::Test {
 protected:
  // A helper whose Date reads `skew` seconds ahead of a request sent at test_time() with a 2 s
  // round trip (so the helper stamped at test_time() + 1 s).
  void sample(const std::string& host, int skew) {
    const auto stamp = test_time(1 + skew);
    store_.clock_skew_source_label("https://" + host + "/presence", test_time(), 2s,
                                   http_date(stamp));
  }
  static std::string http_date(std::chrono::system_clock::time_point t) {
    const auto days = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{days};
    const std::chrono::hh_mm_ss hms{t - days};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char out[64];
    std::snprintf(out, sizeof out, "%02u %s %d %02ld:%02ld:%02ld GMT",
                  static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<long>(hms.hours().count()),
                  static_cast<long>(hms.minutes().count()),
                  static_cast<long>(hms.seconds().count()));
    return out;
  }

  core::ManualClock clock_{test_time()};
  ClockSkewStore store_{clock_};
};

TEST_F(ClockSkewTest, OneHelperNeverWarns) {
  sample("a.example", 500);
  sample("a.example", 600);
  EXPECT_EQ(store_.clock_skew_check(), std::nullopt);
}

TEST_F(ClockSkewTest, MedianIsTheUpperMiddle) {
  sample("a.example", 50);
  sample("b.example", 10);
  EXPECT_EQ(store_.clock_skew_check(), 50);

  ClockSkewStore other{clock_};
  for (auto [host, skew] : {std::pair{"a", -45}, {"b", -44}, {"c", 5}}) {
    other.clock_skew_source_label(std::string("https://") + host, test_time(), 2s,
                                  http_date(test_time(1 + skew)));
  }
  EXPECT_EQ(other.clock_skew_check(), -44);
}

TEST_F(ClockSkewTest, HalfTheRoundTripIsAddedAndTheSkewTruncates) {
  // Sent at T, 3 s round trip: local stamp T + 1.5 s; helper says T + 0 s: skew -1.5 s -> -1.
  // With 41 s ahead: 41 - 1.5 = 39.5 -> 39, which is below the warning line.
  store_.clock_skew_source_label("https://a", test_time(), 3s, http_date(test_time(41)));
  store_.clock_skew_source_label("https://b", test_time(), 3s, http_date(test_time(41)));
  EXPECT_EQ(store_.clock_skew_check(), std::nullopt);
  store_.clock_skew_source_label("https://a", test_time(), 3s, http_date(test_time(42)));
  store_.clock_skew_source_label("https://b", test_time(), 3s, http_date(test_time(42)));
  EXPECT_EQ(store_.clock_skew_check(), 40);
}

TEST_F(ClockSkewTest, WarningStates) {
  struct Step {
    int skew;              // both helpers report this skew
    std::int64_t advance;  // seconds before the check
    std::optional<std::int64_t> warning;
  };
  const Step steps[] = {
      {60, 0, 60},
      {60, 10, std::nullopt},
      {60, 3000, std::nullopt},
      {60, 600, 60},
      {15, 0, std::nullopt},
      {60, 0, 60},
      {20, 0, std::nullopt},
      {39, 0, std::nullopt},
      {60, 0, std::nullopt},  // the flag stayed set through 20 and 39
      {19, 0, std::nullopt},
      {40, 0, 40},
  };
  int i = 0;
  for (const auto& s : steps) {
    clock_.advance(std::chrono::seconds(s.advance));
    sample("a.example", s.skew);
    sample("b.example", s.skew);
    EXPECT_EQ(store_.clock_skew_check(), s.warning) << "step " << i;
    ++i;
  }
}

TEST_F(ClockSkewTest, OldSamplesStopCountingAndTheStoreIsBounded) {
  sample("a.example", 60);
  clock_.advance(300s);
  sample("b.example", 60);
  clock_.advance(300s);  // the first sample is now 600 s old
  EXPECT_EQ(store_.clock_skew_check(), std::nullopt);

  ClockSkewStore bounded{clock_};
  bounded.clock_skew_source_label("https://first", test_time(), 0s, http_date(test_time(100)));
  for (int n = 0; n < 64; ++n) {
    bounded.clock_skew_source_label("https://same", test_time(), 0s, http_date(test_time(100)));
  }
  // The 65th sample pushed out "first", so only one source is left.
  EXPECT_EQ(bounded.clock_skew_check(), std::nullopt);
}

TEST_F(ClockSkewTest, UnusableAnswersRecordNothing) {
  store_.clock_skew_source_label("https://a", test_time(), 0s, std::nullopt);
  store_.clock_skew_source_label("https://b", test_time(), 0s, "not a date");
  store_.clock_skew_source_label("no-scheme", test_time(), 0s, http_date(test_time(100)));
  store_.clock_skew_source_label("https://c", test_time(), 0s, "  " + http_date(test_time(100)));
  store_.clock_skew_source_label("https://d", test_time(), 0s, http_date(test_time(100)));
  EXPECT_EQ(store_.clock_skew_check(), 100);  // only c (trimmed) and d counted
}

}  // namespace
}  // namespace halvo::p2p
