// Structured events as lines: layout, field quoting, filtering per target, colour on the console
// and never in the file.
#include "core/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "core/captured_console.h"
#include "core/log_internal.h"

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

}  // namespace
}  // namespace halvo::core
