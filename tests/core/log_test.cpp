// Structured events as lines: layout, field quoting, filtering per target, colour on the console
// and never in the file.
#include "core/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "core/captured_console.h"
#include "core/log_internal.h"
#include "core/log_repeat.h"

namespace halvo::core {
namespace {

TEST(LogEvent, WritesMessageThenFieldsQuotingOnlyWhatNeedsIt) {
  struct Row {
    std::string text;
    std::string_view expected;
  };
  const Row rows[] = {
      {format_log_event("peer connected", {}), "peer connected"},
      {format_log_event("peer connected", {{"peer_id", "12D3KooWabc"}, {"attempt", 3}}),
       "peer connected peer_id=12D3KooWabc attempt=3"},
      {format_log_event("send failed", {{"err", std::string("peer not reachable")}}),
       "send failed err=\"peer not reachable\""},
      {format_log_event("x", {{"ok", true}, {"ratio", 0.5}, {"bytes", std::uint64_t{1} << 40}}),
       "x ok=true ratio=0.5 bytes=1099511627776"},
      {format_log_event("x", {{"empty", ""}, {"eq", "a=b"}, {"quote", "say \"hi\""}}),
       "x empty=\"\" eq=\"a=b\" quote=\"say \\\"hi\\\"\""},
      {format_log_event("x", {{"name", "Ali\nce\r\t\x01\\"}}),
       "x name=\"Ali\\nce\\r\\t\\x01\\\\\""},
      {format_log_event("line\nbreak", {}), "line\\nbreak"},
      {format_log_event("x", {{"err", AppError::internal("disk full")}}), "x err=\"disk full\""},
      {format_log_event("x", {{"name", "caf\xc3\xa9"}}), "x name=\"caf\xc3\xa9\""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.text, row.expected);
}

TEST_F(CapturedConsole, LinesCarryTimeLevelTargetAndFields) {
  LogSettings settings;
  settings.console_colour = false;
  install(settings);
  const Logger logger("halvo::p2p::swarm");
  log_info(logger, "dial succeeded", {{"peer_id", "12D3KooWabc"}, {"ms", 12}});
  log_warn(Logger(kConnectionManagerTarget), "route chosen", {{"route", "relay"}});
  const std::regex expected(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO halvo::p2p::swarm: "
      "dial succeeded peer_id=12D3KooWabc ms=12\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  WARN connection_manager: "
      "route chosen route=relay\n");
  const std::string text = console_text();
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(CapturedConsole, FilterAppliesPerTargetIncludingLoggersMadeBeforeInstall) {
  const Logger early("halvo::storage::db");
  LogSettings settings;
  settings.console_colour = false;
  settings.filter = LogFilter::parse("warn,halvo::p2p=debug").value();
  install(settings);
  const Logger p2p("halvo::p2p::node");
  log_info(early, "hidden info");
  log_error(early, "shown error");
  log_debug(p2p, "shown debug");
  log_trace(p2p, "hidden trace");
  EXPECT_TRUE(p2p.enabled(LogLevel::Debug));
  EXPECT_FALSE(early.enabled(LogLevel::Info));
  const std::string text = console_text();
  EXPECT_NE(text.find("shown error"), std::string::npos) << text;
  EXPECT_NE(text.find("shown debug"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

// A held console writes nothing until it is released, then the held lines in their order and
// everything after at once; a second release changes nothing.
TEST_F(CapturedConsole, AHeldConsoleWritesItsLinesOnlyOnceReleased) {
  LogSettings settings;
  settings.console_colour = false;
  settings.hold_console = true;
  install(settings);
  const Logger logger("halvo::app::lib");
  log_info(logger, "first held");
  log_warn(logger, "second held");
  // The program's own first line; nothing was written before it (checked below).
  std::fputs("http://127.0.0.1:1/?t=x\n", console_);
  release_console_log();
  log_info(logger, "after release");
  release_console_log();
  const std::string text = console_text();
  const auto address = text.find("http://127.0.0.1:1/?t=x\n");
  const auto first = text.find("first held");
  const auto second = text.find("second held");
  const auto after = text.find("after release");
  EXPECT_EQ(address, 0U) << text;
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(first, second) << text;
  EXPECT_LT(second, after) << text;
  EXPECT_EQ(text.find("first held", first + 1), std::string::npos) << text;
}

TEST_F(CapturedConsole, ASecondInstallIsRefused) {
  install(LogSettings{});
  EXPECT_FALSE(install_logging(LogSettings{}));
}

TEST(LogSettings, ColourOnlyOnATerminalAndNoColorSwitchesItOffWhenNonEmpty) {
  EXPECT_TRUE(console_colour_on(nullptr, true));
  EXPECT_TRUE(console_colour_on("", true));
  EXPECT_FALSE(console_colour_on("1", true));
  EXPECT_FALSE(console_colour_on("0", true));
  EXPECT_FALSE(console_colour_on(" ", true));
  // A console sent to a file or a pipe gets no escape codes.
  for (const char* no_color : {static_cast<const char*>(nullptr), "", "1"}) {
    EXPECT_FALSE(console_colour_on(no_color, false));
  }
}

TEST(LogSettings, ReadsHalvoLogAndNoColorFromTheEnvironment) {
  struct Row {
    const char* halvo_log;
    const char* no_color;
    LogLevel allowed;  // the most verbose level that passes for an ordinary target
    bool colour;
  };
  const Row rows[] = {
      {nullptr, nullptr, LogLevel::Info, true},
      {"debug", "", LogLevel::Debug, true},
      {"not a filter", "1", LogLevel::Info, false},
      {"error,halvo::other=trace", "yes", LogLevel::Error, false},
  };
  for (const Row& row : rows) {
    row.halvo_log ? setenv("HALVO_LOG", row.halvo_log, 1) : unsetenv("HALVO_LOG");
    row.no_color ? setenv("NO_COLOR", row.no_color, 1) : unsetenv("NO_COLOR");
    const LogSettings settings = log_settings_from_env();
    EXPECT_EQ(settings.filter.max_level_for("halvo::core::x"), row.allowed);
    // Colour also needs a terminal on standard output, which a test run may not have.
    EXPECT_EQ(settings.console_colour, row.colour && ::isatty(STDOUT_FILENO) == 1);
    EXPECT_EQ(settings.console, stdout);
  }
  unsetenv("HALVO_LOG");
  unsetenv("NO_COLOR");
}

TEST_F(CapturedConsole, ConsoleIsColouredUnlessSwitchedOff) {
  LogSettings settings;
  settings.console_colour = true;
  install(settings);
  log_info(Logger("halvo::core::test"), "coloured");
  const std::string coloured = console_text();
  EXPECT_NE(coloured.find("\x1b["), std::string::npos) << coloured;

  uninstall_logging_for_test();
  std::fclose(console_);
  settings.console_colour = console_colour_on("1", true);
  install(settings);
  log_info(Logger("halvo::core::test"), "plain");
  const std::string plain = console_text();
  EXPECT_NE(plain.find("plain"), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
}

// A failure logged on every tick of an idle node: over a day of ticks on a virtual clock the
// console gets a handful of lines, each later one saying how many it stands for; other events,
// and debug lines, are written whole.
TEST_F(CapturedConsole, AFailureRepeatedEveryTickIsWrittenOnceThenAtGrowingIntervals) {
  ManualClock clock;
  LogSettings settings;
  settings.console_colour = false;
  settings.filter = LogFilter::from_text_or_default("debug");
  install(settings);
  ASSERT_TRUE(hold_back_repeated_log_events(clock));
  EXPECT_FALSE(hold_back_repeated_log_events(clock));
  const Logger logger("halvo::p2p::relays");
  constexpr int kTicks = 24 * 60 * 2;  // one tick every 30 s for a day
  for (int tick = 0; tick < kTicks; ++tick) {
    log_warn(logger, "bootstrap dial failed", {{"peer", "helper-1"}, {"err", "timed out"}});
    log_info(logger, "maintenance tick", {{"n", tick}});  // a different event every time
    log_debug(logger, "dial attempt", {{"peer", "helper-1"}});
    clock.advance(std::chrono::seconds(30));
  }
  const std::string text = console_text();
  std::uint64_t failures = 0;
  std::uint64_t represented = 0;
  std::uint64_t ticks = 0;
  std::uint64_t debug = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(text.data() + start, end - start);
    if (line.find("bootstrap dial failed") != std::string_view::npos) {
      ++failures;
      ++represented;
      if (const auto at = line.find(" repeated="); at != std::string_view::npos)
        represented += std::stoull(std::string(line.substr(at + 10)));
    } else if (line.find("maintenance tick") != std::string_view::npos) {
      ++ticks;
    } else if (line.find("dial attempt") != std::string_view::npos) {
      ++debug;
    }
  }
  // 0, 1, 3, 7, 15, 31 and 63 minutes, then hourly: at most 30 lines for the day.
  EXPECT_LE(failures, 30u);
  EXPECT_GE(failures, 20u);
  // Nothing is lost without a trace: the counts add up to every tick but those of the last run
  // still held back (less than an hour of ticks).
  EXPECT_GT(represented, static_cast<std::uint64_t>(kTicks - 120));
  EXPECT_LE(represented, static_cast<std::uint64_t>(kTicks));
  EXPECT_EQ(ticks, static_cast<std::uint64_t>(kTicks));
  EXPECT_EQ(debug, static_cast<std::uint64_t>(kTicks));

  // A run that ended (an hour without the event) starts again with a line at once.
  const std::size_t before = console_text().size();
  clock.advance(std::chrono::hours(2));
  log_warn(logger, "bootstrap dial failed", {{"peer", "helper-1"}, {"err", "timed out"}});
  EXPECT_NE(console_text().find("bootstrap dial failed", before), std::string::npos);
}

TEST(LogRepeatGate, HoldsBackWithinTheIntervalAndCountsWhatItHeld) {
  ManualClock clock;
  LogRepeatGate gate(clock, {std::chrono::seconds(60), std::chrono::seconds(240), 2});
  using std::chrono::seconds;
  struct Step {
    seconds advance;
    const char* event;
    std::optional<std::uint64_t> admitted;
  };
  const std::vector<Step> steps = {
      {seconds(0), "a", 0},
      {seconds(10), "a", std::nullopt},
      {seconds(10), "b", 0},
      {seconds(40), "a", 1},  // 60 s after the first a
      {seconds(60), "a", std::nullopt},
      {seconds(60), "a", 1},  // the interval is now 120 s
      {seconds(200), "a", std::nullopt},
      {seconds(40), "a", 1},  // capped at 240 s
      {seconds(240), "a", 0},
      {seconds(1), "c", 0},  // "b" is forgotten for "c"
      {seconds(1), "b", 0},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock.advance(steps[i].advance);
    EXPECT_EQ(gate.admit(steps[i].event), steps[i].admitted) << i;
  }
}

}  // namespace
}  // namespace halvo::core
