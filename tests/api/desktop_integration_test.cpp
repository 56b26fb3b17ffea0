// The desktop integration commands through the registry on a real profile store: the stored
// close-to-tray text as the page reads it back, a switch that survives a new connection, the
// login entry switched and read through the port, and the facility's failures with their
// prefixes. None needs an unlocked profile.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "api/app_port.h"
#include "storage/db.h"

namespace halvo::api {
namespace {

using test::Answer;
using test::ApiHarness;

// Each test drives the registry through an ApiHarness: a command goes in by name with a JSON body,
// the answer's exact text is compared, and then the port's own records (login_entry, badges,
// restarts) show what reached the system side. This helper plants a settings row straight in the
// profile's database, so a test can start from text that no command wrote. Its ASSERTs return only
// from the helper: a failed write marks the test failed, but the caller runs on.
void store(ApiHarness& h, std::string_view key, std::string_view value) {
  auto db = storage::open_db(h.port.active_profile_location());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->set_app_meta(key, value).has_value());
}

// Of the stored texts tried, "false" alone turns the setting off; "maybe" reads as on, the same as
// no row. Comparing the whole JSON text also fixes the order of the keys.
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

// The two switches end up in different places: close-to-tray as text in the profile's database,
// autostart as the port's login entry. Both are then flipped back, so that neither works in one
// direction only.
TEST(DesktopIntegrationCommandsTest, TheSwitchesAreStoredAndReadBack) {
  ApiHarness h;
  EXPECT_TRUE(h.call("set_close_to_tray_enabled", R"({"enabled":false})").ok);
  EXPECT_TRUE(h.call("set_autostart_enabled", R"({"enabled":true})").ok);
  EXPECT_TRUE(h.port.login_entry);
  auto db = storage::open_db(h.port.active_profile_location());
  ASSERT_TRUE(db.has_value());
  // The inner optional tells a missing row from a stored one. The preferences could not show that
  // for "on", because a missing row reads as on too.
  EXPECT_EQ(db->get_app_meta("close_to_tray").value(), std::optional<std::string>("false"));
  EXPECT_EQ(h.call("get_desktop_integration_prefs").json,
            R"({"closeToTray":false,"autostart":true})");
  EXPECT_TRUE(h.call("set_close_to_tray_enabled", R"({"enabled":true})").ok);
  EXPECT_TRUE(h.call("set_autostart_enabled", R"({"enabled":false})").ok);
  EXPECT_EQ(h.call("get_desktop_integration_prefs").json,
            R"({"closeToTray":true,"autostart":false})");
}

// One port failure gets three prefixes, chosen by the command and, for the switch, by the flag:
// true gives "enable", false gives "disable". Reading the preferences fails as a whole;
// closeToTray is not returned alone.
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
    // handled tells a refused body from an unknown command, so a misspelt name in the list could
    // not pass for a refusal.
    EXPECT_TRUE(got.handled) << command;
    EXPECT_FALSE(got.ok) << command;
  }
  EXPECT_FALSE(h.port.login_entry);
}

TEST(DesktopIntegrationCommandsTest, TheBadgeReachesThePortAsThePageAskedForIt) {
  struct Case {
    const char* args;
    // The count after clamping: 5000 becomes 999, while 0 and -4 give no count. An alert with
    // nothing unread still shows 1.
    std::optional<std::int64_t> taskbar;
    const char* tooltip;
    // An index standing for the tray state's name: "connected_secure" is 0 and "new_message" is 1.
    // A null state gives 3, but an unknown name gives no index; "Offline" with its capital counts
    // as unknown.
    std::optional<std::size_t> state;
    // Follows the unread count or the alert, not the tray state: the last row is marked by its 2
    // unread although its state is unknown.
    bool marked;
    bool alert;
  };
  const std::vector<Case> cases = {
      {R"({"unreadCount":0,"alert":false,"trayState":"connected_secure","tooltip":"Halvo - ok"})",
       std::nullopt, "Halvo - ok", 0, false, false},
      {R"({"unreadCount":0,"alert":true,"trayState":"new_message","tooltip":"Halvo - call"})", 1,
       "Halvo - call", 1, true, true},
      {R"({"unreadCount":5000,"alert":false,"trayState":"new_message","tooltip":" x "})", 999, "x",
       1, true, false},
      {R"({"unreadCount":-4,"alert":false,"trayState":null,"tooltip":"   "})", std::nullopt,
       "Halvo", 3, false, false},
      {R"({"unreadCount":2,"alert":false,"trayState":"Offline","tooltip":null})", 2, "Halvo",
       std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    ApiHarness h;
    Answer answer = h.call("set_desktop_badge_state", c.args);
    ASSERT_TRUE(answer.ok) << c.args << ": " << answer.json;
    EXPECT_EQ(answer.json, "null");
    // Has to stop the test on a mismatch, because the next line indexes the first badge. A fresh
    // harness for each case keeps the expected size at one.
    ASSERT_EQ(h.port.badges.size(), 1u) << c.args;
    const DesktopBadge& badge = h.port.badges[0];
    EXPECT_EQ(badge.taskbar_count, c.taskbar) << c.args;
    EXPECT_EQ(badge.tooltip, c.tooltip) << c.args;
    EXPECT_EQ(badge.tray_state, c.state) << c.args;
    EXPECT_EQ(badge.marked, c.marked) << c.args;
    EXPECT_EQ(badge.alert, c.alert) << c.args;
  }
  ApiHarness h;
  // A count sent as a string is refused rather than converted, and the refusal comes before
  // anything is handed to the port.
  EXPECT_FALSE(h.call("set_desktop_badge_state", R"({"unreadCount":"1","alert":false})").ok);
  EXPECT_TRUE(h.port.badges.empty());
}

// Arguments are still checked where a command has no effect here: a numeric kind or a missing
// light flag is an error, not "unsupported". The microphone command reads no fields, so a null
// body serves as well as an empty object.
TEST(DesktopIntegrationCommandsTest, PhoneOnlyCommandsAnswerQuietlyOnTheDesktop) {
  ApiHarness h;
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    // nullptr leaves the error's wording unchecked; only the refusal itself counts.
    const char* json;
  };
  const std::vector<Case> cases = {
      {"trigger_haptic", R"({"kind":"light"})", true, R"("unsupported")"},
      {"trigger_haptic", R"({"kind":1})", false, nullptr},
      {"set_privacy_shield_light", R"({"light":true})", true, "null"},
      {"set_privacy_shield_light", "{}", false, nullptr},
      {"get_background_restriction_status", "{}", true, "false"},
      {"request_system_microphone_access", "{}", true, R"("unsupported")"},
      {"request_system_microphone_access", "null", true, R"("unsupported")"},
  };
  for (const Case& c : cases) {
    Answer answer = h.call(c.name, c.args);
    EXPECT_TRUE(answer.handled) << c.name;
    EXPECT_EQ(answer.ok, c.ok) << c.name << " " << c.args << ": " << answer.json;
    if (c.json != nullptr) {
      EXPECT_EQ(answer.json, c.json) << c.name;
    }
  }
  // This has to follow the loop, which shares the harness and expects "false" while no row is
  // stored. Only "1" of the two texts reads as restricted; "true" does not, unlike the
  // close-to-tray setting with its true and false texts.
  store(h, "background_restricted", "true");
  EXPECT_EQ(h.call("get_background_restriction_status").json, "false");
  store(h, "background_restricted", "1");
  EXPECT_EQ(h.call("get_background_restriction_status").json, "true");
}

TEST(DesktopIntegrationCommandsTest, RestartAnswersOnlyWhenItCannotRestart) {
  ApiHarness h;
  Answer restarting = h.call("restart_app");
  EXPECT_EQ(h.port.restarts, 1);
  // The body gives no answer of its own; at most the dropped call reaches the page.
  EXPECT_FALSE(restarting.ok);
  EXPECT_NE(restarting.json.find("dropped without an answer"), std::string::npos)
      << restarting.json;
  // Set only now, so that the first call could count a restart. Both answers are failures, and
  // only their text tells a dropped call from a refused restart.
  h.port.restart_failure = core::AppError::internal("no restart facility");
  Answer refused = h.call("restart_app");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("no restart facility"), std::string::npos) << refused.json;
}

}  // namespace
}  // namespace halvo::api
