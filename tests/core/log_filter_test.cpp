// The level filter: which directive texts read, and which level each target then gets.
#include "core/log_filter.h"

#include <gtest/gtest.h>

namespace halvo::core {
namespace {

// Checks how a filter text becomes a level per target: parse reads comma-separated directives,
// max_level_for picks one for a target, and enabled compares an event's level with it. An empty
// optional has two meanings here: from max_level_for it means the target is off, from parse that
// the text was unreadable.
constexpr std::optional<LogLevel> kOff = std::nullopt;

struct Case {
  std::string_view filter;
  std::string_view target;
  std::optional<LogLevel> expected;
};

// Length decides, not position: "halvo::libp2p=trace,halvo=error" gives halvo::libp2p::yamux Trace
// although halvo=error comes later. Between two bare levels the later wins, so "info,debug" gives
// Debug. Without a bare level, unmatched targets are off.
constexpr Case kCases[] = {
    {"info", "halvo::p2p::swarm", LogLevel::Info},
    {"TRACE", "anything", LogLevel::Trace},
    {"Warn", "anything", LogLevel::Warn},
    {"off", "halvo::core", kOff},
    {"warn,halvo::p2p=debug", "halvo::p2p::swarm", LogLevel::Debug},
    {"warn,halvo::p2p=debug", "halvo::storage::db", LogLevel::Warn},
    {"halvo::p2p=debug,warn", "halvo::storage::db", LogLevel::Warn},
    {"halvo=info,halvo::libp2p::noise=trace", "halvo::libp2p::noise", LogLevel::Trace},
    {"halvo=info,halvo::libp2p::noise=trace", "halvo::libp2p::yamux", LogLevel::Info},
    {"halvo::libp2p=trace,halvo=error", "halvo::libp2p::yamux", LogLevel::Trace},
    {"halvo::p2p=debug", "halvo::storage", kOff},
    {"connection_manager", "connection_manager", LogLevel::Trace},
    {"info,connection_manager=off", "connection_manager", kOff},
    {" debug , halvo::api = error ", "halvo::api::registry", LogLevel::Error},
    {"info,debug", "x", LogLevel::Debug},
    {"info,,", "x", LogLevel::Info},
    // A bare word that is no level names a target, as in other env-filter syntaxes.
    {"verbose", "verbose::x", LogLevel::Trace},
    {"verbose", "halvo::p2p", kOff},
};

TEST(LogFilter, GivesEachTargetTheLevelOfItsLongestDirective) {
  for (const Case& c : kCases) {
    auto filter = LogFilter::parse(c.filter);
    ASSERT_TRUE(filter.has_value()) << c.filter;
    EXPECT_EQ(filter->max_level_for(c.target), c.expected) << c.filter << " for " << c.target;
  }
}

TEST(LogFilter, EnabledComparesAgainstTheTargetsLevel) {
  auto filter = LogFilter::parse("warn,halvo::p2p=debug").value();
  // A target's level admits itself and everything more severe.
  EXPECT_TRUE(filter.enabled("halvo::p2p::node", LogLevel::Debug));
  EXPECT_FALSE(filter.enabled("halvo::p2p::node", LogLevel::Trace));
  EXPECT_TRUE(filter.enabled("halvo::core", LogLevel::Error));
  EXPECT_FALSE(filter.enabled("halvo::core", LogLevel::Info));
}

TEST(LogFilter, UnreadableTextFallsBackToInfo) {
  // One bad directive rejects the whole text: "info,halvo=" does not keep its info part. Empty
  // pieces are skipped, but "," leaves no directive at all and fails.
  for (const char* text : {"", "  ", ",", "halvo=loud", "=info", "info,halvo=", "halvo p2p=debug",
                           "halvo[span]=debug", "info=halvo"}) {
    EXPECT_EQ(LogFilter::parse(text), std::nullopt) << text;
    const LogFilter fallback = LogFilter::from_text_or_default(text);
    EXPECT_TRUE(fallback.enabled("halvo::any", LogLevel::Info)) << text;
    EXPECT_FALSE(fallback.enabled("halvo::any", LogLevel::Debug)) << text;
  }
  // A null pointer is accepted, as getenv returns for an unset variable.
  const LogFilter unset = LogFilter::from_text_or_default(nullptr);
  EXPECT_EQ(unset.max_level_for("halvo::any"), LogLevel::Info);
}

}  // namespace
}  // namespace halvo::core
