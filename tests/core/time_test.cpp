// RFC 3339 writer and reader: exact texts, the forms the reader accepts and refuses, round trips
// and the promise that text order is time order.
#include "core/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/clock.h"

namespace halvo::core {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

system_clock::time_point at(std::int64_t unix_ns) {
  return system_clock::time_point(std::chrono::nanoseconds(unix_ns));
}

struct Written {
  std::int64_t unix_ns;
  std::string_view text;
};

constexpr Written kWritten[] = {
    {0, "1970-01-01T00:00:00+00:00"},
    {1'798'489'800'000'000'000, "2026-12-28T20:30:00+00:00"},
    {1'798'489'800'500'000'000, "2026-12-28T20:30:00.500+00:00"},
    {1'798'489'800'010'000'000, "2026-12-28T20:30:00.010+00:00"},
    {1'798'489'800'000'001'000, "2026-12-28T20:30:00.000001+00:00"},
    {1'798'489'800'123'456'000, "2026-12-28T20:30:00.123456+00:00"},
    {1'798'489'800'000'000'001, "2026-12-28T20:30:00.000000001+00:00"},
    {1'798'489'800'999'999'999, "2026-12-28T20:30:00.999999999+00:00"},
    {951'782'400'000'000'000, "2000-02-29T00:00:00+00:00"},
    {-1, "1969-12-31T23:59:59.999999999+00:00"},
    {-86'400'000'000'000, "1969-12-31T00:00:00+00:00"},
};

TEST(Rfc3339Writer, WritesUtcWithTheFewestFractionDigits) {
  for (const Written& w : kWritten) {
    EXPECT_EQ(format_rfc3339(at(w.unix_ns)), w.text) << w.unix_ns;
    EXPECT_EQ(parse_rfc3339(w.text), at(w.unix_ns)) << w.text;
  }
}

TEST(Rfc3339Writer, WritesTheWholeRangeOfTheSystemClock) {
  for (auto time : {system_clock::time_point::min(), system_clock::time_point::max()}) {
    const std::string text = format_rfc3339(time);
    EXPECT_EQ(parse_rfc3339(text), time) << text;
  }
  EXPECT_EQ(format_rfc3339(system_clock::time_point::min()), "1677-09-21T00:12:43.145224192+00:00");
}

struct Read {
  std::string_view text;
  std::int64_t unix_ns;
};

// All read as the same instant, 2026-12-28T20:30:00.25Z, except where the row says otherwise.
constexpr std::int64_t kBase = 1'798'489'800'250'000'000;
constexpr Read kAccepted[] = {
    {"2026-12-28T20:30:00.25Z", kBase},
    {"2026-12-28t20:30:00.25z", kBase},
    {"2026-12-28 20:30:00.250+00:00", kBase},
    {"2026-12-28T20:30:00.25-00:00", kBase},
    {"2026-12-28T22:30:00.25+02:00", kBase},
    {"2026-12-28T15:00:00.25-05:30", kBase},
    {"2026-12-29T09:29:00.25+12:59", kBase},
    {"2026-12-28T20:30:00.2500000000001Z", kBase},
    {"2026-12-28T20:30:00.2499999999Z", kBase - 1},
    {"2026-12-28T20:30:00Z", kBase - 250'000'000},
    {"2026-12-28T20:30:00.0Z", kBase - 250'000'000},
    {"2026-12-31T23:59:60Z", 1'798'761'599'999'999'999},
    {"2024-02-29T00:00:00Z", 1'709'164'800'000'000'000},
    {"1970-01-01T00:00:00+23:59", -86'340'000'000'000},
};

constexpr std::string_view kRefused[] = {
    "",
    "2026-12-28",
    "2026-12-28T20:30:00",
    "2026-12-28T20:30:00.25",
    "2026-12-28T20:30Z",
    "2026-12-28_20:30:00Z",
    "2026-12-28T20:30:00.Z",
    "2026-12-28T20:30:00,25Z",
    "2026-12-28T20:30:00+0000",
    "2026-12-28T20:30:00+00",
    "2026-12-28T20:30:00+24:00",
    "2026-12-28T20:30:00+00:60",
    "2026-12-28T20:30:00Z ",
    " 2026-12-28T20:30:00Z",
    "2026-12-28T20:30:00ZZ",
    "2026-12-28T24:00:00Z",
    "2026-12-28T20:60:00Z",
    "2026-12-28T20:30:61Z",
    "2026-13-01T00:00:00Z",
    "2026-00-01T00:00:00Z",
    "2026-12-00T00:00:00Z",
    "2026-04-31T00:00:00Z",
    "2025-02-29T00:00:00Z",
    "1900-02-29T00:00:00Z",
    "26-12-28T20:30:00Z",
    "+2026-12-28T20:30:00Z",
    "2026-1-28T20:30:00Z",
    "2026-12-28T2:30:00Z",
    "2026-12-28T20:30:0aZ",
    "0001-01-01T00:00:00Z",
    "9999-12-31T23:59:59Z",
    "2262-04-12T00:00:00Z",
    "2262-04-11T23:47:16.854775808Z",
    "1677-09-21T00:12:43.145224191Z",
};

TEST(Rfc3339Reader, AcceptsEveryOffsetAndSeparator) {
  for (const Read& r : kAccepted) {
    EXPECT_EQ(parse_rfc3339(r.text), at(r.unix_ns)) << r.text;
  }
}

TEST(Rfc3339Reader, RefusesMalformedImpossibleAndOutOfRangeTimes) {
  for (std::string_view text : kRefused) {
    EXPECT_EQ(parse_rfc3339(text), std::nullopt) << '"' << text << '"';
  }
}

// Random instants across the clock's range, at whole seconds, milliseconds, microseconds and
// nanoseconds, so that texts with 0, 3, 6 and 9 fraction digits meet each other.
std::vector<system_clock::time_point> random_instants(std::mt19937_64& rng, std::size_t count) {
  std::uniform_int_distribution<std::int64_t> seconds(-9'000'000'000, 9'000'000'000);
  std::uniform_int_distribution<std::int64_t> nanos(0, 999'999'999);
  static constexpr std::int64_t kGrains[] = {1'000'000'000, 1'000'000, 1'000, 1};
  std::vector<system_clock::time_point> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t grain = kGrains[rng() % 4];
    std::int64_t ns = seconds(rng) * 1'000'000'000 + nanos(rng) / grain * grain;
    out.push_back(at(ns));
    // A close neighbour, so that equal prefixes and one-grain differences are covered.
    out.push_back(at(ns + grain));
  }
  return out;
}

TEST(Rfc3339, RoundTripsRandomInstants) {
  std::mt19937_64 rng(0x5eed'2026);
  for (auto time : random_instants(rng, 5000)) {
    const std::string text = format_rfc3339(time);
    ASSERT_EQ(parse_rfc3339(text), time) << text;
  }
}

TEST(Rfc3339, TextOrderIsTimeOrder) {
  std::mt19937_64 rng(0x0de2'2026);
  auto instants = random_instants(rng, 5000);
  std::vector<std::string> texts;
  for (auto time : instants)
    texts.push_back(format_rfc3339(time));
  for (std::size_t i = 0; i + 1 < instants.size(); ++i) {
    for (std::size_t j : {i + 1, (i * 7919) % instants.size()}) {
      const auto time_order = instants[i] <=> instants[j];
      const auto text_order = texts[i] <=> texts[j];
      ASSERT_EQ(time_order, text_order) << texts[i] << " vs " << texts[j];
    }
  }
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(at(1'798'489'800'000'000'000));
  const auto mono = clock.monotonic_now();
  EXPECT_EQ(clock.monotonic_now(), mono);
  EXPECT_EQ(format_rfc3339(clock.wall_now()), "2026-12-28T20:30:00+00:00");

  clock.advance(1500ms);
  EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);
  EXPECT_EQ(format_rfc3339(clock.wall_now()), "2026-12-28T20:30:01.500+00:00");

  // The wall clock can be set back; monotonic time never goes backwards.
  clock.set_wall(at(0));
  clock.advance(-10s);
  EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);
  EXPECT_EQ(format_rfc3339(clock.wall_now()), "1969-12-31T23:59:50+00:00");
}

TEST(Clock, SystemClockFollowsTheSystem) {
  const Clock& clock = SystemClock::instance();
  const auto before = system_clock::now();
  const auto wall = clock.wall_now();
  EXPECT_LE(before, wall);
  const auto mono = clock.monotonic_now();
  EXPECT_LE(mono, std::chrono::steady_clock::now());
}

// The cheap reading compares with the precise one: never ahead of it, and behind it by no more
// than a tick (bounded loosely here, as a preempted test only makes the reading later).
TEST(Clock, CoarseMonotonicTimeLagsThePreciseByLessThanATick) {
  const Clock& system = SystemClock::instance();
  const auto before = system.monotonic_now();
  const auto coarse = system.coarse_monotonic_now();
  const auto after = system.monotonic_now();
  EXPECT_LE(coarse, after);
  EXPECT_GE(coarse, before - 1s);

  ManualClock manual;
  manual.advance(2500ms);
  EXPECT_EQ(manual.coarse_monotonic_now(), manual.monotonic_now());
}

}  // namespace
}  // namespace halvo::core
