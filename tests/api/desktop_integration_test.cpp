// The desktop integration commands through the registry on a real profile store: the stored
// close-to-tray text as the page reads it back, a switch that survives a new connection, the
// login entry switched and read through the port, and the facility's failures with their
// prefixes. None needs an unlocked profile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "storage/db.h"

namespace halvo::api {
namespace {

using test::Answer;
using test::ApiHarness;

void store(ApiHarness& h, std::string_view key, std::string_view value) {
  auto db = storage::open_db(h.port.active_profile_location());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->set_app_meta(key, value).has_value());
}

TEST(DesktopIntegrationCommandsTest, CloseToTrayReadsTheStoredTextOnWhenAbsentOrUnknown) {
  struct Case {
    const char* stored;  // nullptr: no row
    const char* want;
  };
  const std::vector<Case> cases = {
      {nullptr, R"({"closeToTray":true,"autostart":false})"},
      {"false", R"({"closeToTray":false,"autostart":false})"},
      {"true", R"({"closeToTray":true,"autostart":false})"},
      {"maybe", R"({"closeToTray":true,"autostart":false})"},
  };
  for (const Case& c : cases) {
    ApiHarness h;
    if (c.stored != nullptr) {
      store(h, "close_to_tray", c.stored);
    }
    Answer got = h.call("get_desktop_integration_prefs");
    EXPECT_TRUE(got.ok) << got.json;
    EXPECT_EQ(got.json, c.want) << (c.stored ? c.stored : "(none)");
  }
}

TEST(DesktopIntegrationCommandsTest, TheSwitchesAreStoredAndReadBack) {
  ApiHarness h;
  EXPECT_TRUE(h.call("set_close_to_tray_enabled", R"({"enabled":false})").ok);
  EXPECT_TRUE(h.call("set_autostart_enabled", R"({"enabled":true})").ok);
  EXPECT_TRUE(h.port.login_entry);
  auto db = storage::open_db(h.port.active_profile_location());
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->get_app_meta("close_to_tray").value(), std::optional<std::string>("false"));
  EXPECT_EQ(h.call("get_desktop_integration_prefs").json,
            R"({"closeToTray":false,"autostart":true})");
  EXPECT_TRUE(h.call("set_close_to_tray_enabled", R"({"enabled":true})").ok);
  EXPECT_TRUE(h.call("set_autostart_enabled", R"({"enabled":false})").ok);
  EXPECT_EQ(h.call("get_desktop_integration_prefs").json,
            R"({"closeToTray":true,"autostart":false})");
}

TEST(DesktopIntegrationCommandsTest, AFailingLoginEntryIsAnInternalErrorWithItsPrefix) {
  struct Case {
    const char* command;
    const char* body;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"get_desktop_integration_prefs", "{}",
       R"({"code":"internal","message":"autostart status failed: no config folder"})"},
      {"set_autostart_enabled", R"({"enabled":true})",
       R"({"code":"internal","message":"autostart enable failed: no config folder"})"},
      {"set_autostart_enabled", R"({"enabled":false})",
       R"({"code":"internal","message":"autostart disable failed: no config folder"})"},
  };
  for (const Case& c : cases) {
    ApiHarness h;
    h.port.autostart_failure = core::AppError::internal("no config folder");
    Answer got = h.call(c.command, c.body);
    EXPECT_FALSE(got.ok) << c.command;
    EXPECT_EQ(got.json, c.want) << c.command;
  }
}

TEST(DesktopIntegrationCommandsTest, ASwitchWithoutItsFlagIsRefused) {
  ApiHarness h;
  for (const char* command : {"set_close_to_tray_enabled", "set_autostart_enabled"}) {
    Answer got = h.call(command, "{}");
    EXPECT_TRUE(got.handled) << command;
    EXPECT_FALSE(got.ok) << command;
  }
  EXPECT_FALSE(h.port.login_entry);
}

}  // namespace
}  // namespace halvo::api
