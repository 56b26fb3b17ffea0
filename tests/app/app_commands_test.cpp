#include "app/app_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace halvo::app {
namespace {

TEST(VersionInfoTest, SevenMembersInTheirOrderWithFixedValues) {
  boost::json::value parsed = boost::json::parse(version_info_json());
  const boost::json::object& object = parsed.as_object();
  std::vector<std::string> keys;
  for (const auto& member : object) {
    keys.emplace_back(member.key());
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"app_version", "protocol_version", "message_envelope_version",
                                      "backup_format_version", "database_schema_version",
                                      "crypto_suite_version", "debug_build"}));
  EXPECT_EQ(object.at("app_version").as_string(), "1.26.60");
  EXPECT_EQ(object.at("protocol_version").as_string(), "halvo-p2pmsg/1.3");
  EXPECT_EQ(object.at("message_envelope_version").as_int64(), 2);
  EXPECT_EQ(object.at("backup_format_version").as_int64(), 2);
  EXPECT_EQ(object.at("database_schema_version").as_int64(), 26);
  EXPECT_EQ(object.at("crypto_suite_version").as_string(),
            "x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2");
  EXPECT_EQ(object.at("debug_build").as_bool(), false);
}

TEST(ParseBoolSettingTest, KnownWordsIgnoringCaseAndBlanksElseTheFallback) {
  struct Row {
    std::string_view text;
    bool fallback;
    bool expected;
  };
  const Row rows[] = {
      {"1", false, true},      {"true", false, true},   {" TRUE ", false, true},
      {"Yes", false, true},    {"on", false, true},     {"0", true, false},
      {"false", true, false},  {"\tNo\n", true, false}, {"OFF", true, false},
      {"", true, true},        {"", false, false},      {"2", true, true},
      {"truee", false, false}, {"of", true, true},      {"yes please", false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_bool_setting(row.text, row.fallback), row.expected) << row.text;
  }
}

TEST(ShouldShowMainWindowTest, OnlyAStartAtLoginWithCloseToTrayOnStaysHidden) {
  using Stored = core::Result<std::optional<std::string>>;
  struct Row {
    std::string name;
    bool autostart;
    Stored stored;
    std::optional<bool> expected;  // empty: the failure is passed on
  };
  const std::vector<Row> rows = {
      {"manual start", false, core::fail(core::AppError::internal("unused")), true},
      {"autostart, never stored", true, std::optional<std::string>(), false},
      {"autostart, on", true, std::optional<std::string>("true"), false},
      {"autostart, off", true, std::optional<std::string>("false"), true},
      {"autostart, off as 0", true, std::optional<std::string>(" 0 "), true},
      {"autostart, unreadable text", true, std::optional<std::string>("maybe"), false},
      {"autostart, store fails", true, core::fail(core::AppError::internal("disk I/O error")),
       std::nullopt},
  };
  for (const Row& row : rows) {
    int reads = 0;
    auto reader = [&]() -> Stored {
      ++reads;
      return row.stored;
    };
    core::Result<bool> show = should_show_main_window_on_startup(row.autostart, reader);
    if (row.expected) {
      ASSERT_TRUE(show) << row.name;
      EXPECT_EQ(*show, *row.expected) << row.name;
    } else {
      ASSERT_FALSE(show) << row.name;
      EXPECT_EQ(show.error().detail(), "disk I/O error");
    }
    EXPECT_EQ(reads, row.autostart ? 1 : 0) << row.name;
  }
}

TEST(MediaServerInfoTest, PortAndTokenOrNull) {
  EXPECT_EQ(media_server_info_json(std::nullopt), "null");
  EXPECT_EQ(media_server_info_json(std::make_pair(std::uint16_t{41234}, std::string("tok\"en"))),
            R"({"port":41234,"token":"tok\"en"})");
}

TEST(AppErrorJsonTest, ExactBytesOfTheErrorObject) {
  struct Row {
    core::AppError error;
    std::string json;
  };
  const std::vector<Row> rows = {
      {core::AppError(core::AppErrorKind::WrongPassword),
       R"({"code":"wrong_password","message":"wrong password"})"},
      {core::AppError::internal("tab\t \"q\" back\\slash \x01 caf\u00e9 </script>"),
       R"({"code":"internal","message":"tab\t \"q\" back\\slash \u0001 café </script>"})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(app_error_json(row.error), row.json);
  }
}

TEST(AppErrorJsonTest, CodeAndMessageAreEscaped) {
  std::string json = app_error_json(core::AppError::internal("bad \"quote\"\n"));
  boost::json::value parsed = boost::json::parse(json);
  EXPECT_EQ(parsed.at("code").as_string(), "internal");
  EXPECT_NE(std::string(parsed.at("message").as_string()).find("bad \"quote\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace halvo::app
