// The settings and preference commands through the registry on a real profile store: defaults
// of a fresh profile, normalisation on write and on read, partial preference records, the
// locale's session guard, rejections of incomplete records, and the update-check status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "api/commands/settings.h"
#include "api/update_check.h"
#include "storage/db.h"
#include "storage/store_pool.h"
#include "storage/wal_checkpoint.h"

namespace halvo::api {
namespace {

using test::Answer;
using test::ApiHarness;
using test::error_json;
using test::kCreateAlice;

// Opens a connection of its own on the active profile's folder and returns the raw text of an
// `app_meta` row, before any normalisation a command does on read. The outer result says whether
// the query worked; the inner optional is empty when the key has no row, which lets a test tell
// "nothing written" from "default written".
std::optional<std::string> stored(ApiHarness& h, std::string_view key) {
  auto db = storage::open_db(h.port.active_profile_location());
  EXPECT_TRUE(db.has_value());
  auto value = db->get_app_meta(key);
  EXPECT_TRUE(value.has_value());
  return *value;
}

// Puts a text into the store past the commands, so a test can plant values that the write
// normalisation would have changed. The ASSERT macros need a function returning void, and on
// failure they leave this helper, not the test that called it.
void store(ApiHarness& h, std::string_view key, std::string_view value) {
  auto db = storage::open_db(h.port.active_profile_location());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->set_app_meta(key, value).has_value());
}

// Both checks are non-fatal, so a refused command still hands its text to the caller's comparison,
// and the failure shows the actual answer as well.
std::string ok_json(ApiHarness& h, const std::string& name, const std::string& body = "{}") {
  Answer answer = h.call(name, body);
  EXPECT_TRUE(answer.handled) << name;
  EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
  return answer.json;
}

TEST(SettingsCommandsTest, AFreshProfileAnswersTheDefaults) {
  ApiHarness h;
  // The whole text is compared, so member order and the set of members are pinned along with the
  // values. No profile has been created here: the read has to answer without one.
  EXPECT_EQ(ok_json(h, "get_ui_prefs"),
            R"({"theme":"light","ui_font_scale":"md","chat_font_scale":"md","skin":"halvo",)"
            R"("video_autoplay_muted":true,"keep_screen_on":false})");
  EXPECT_EQ(ok_json(h, "get_notification_prefs"),
            R"({"notificationsEnabled":true,"notificationSoundsEnabled":true,)"
            R"("messageSoundEnabled":true,"inviteSoundEnabled":true,"callRingtoneEnabled":true,)"
            R"("vibrationEnabled":true,"notificationPreviewMode":"private"})");
  EXPECT_EQ(ok_json(h, "get_ui_locale"), R"("en")");
  // Whether update checks are set up is the build's release-key setting.
  const std::string configured =
      update_checks_configured(builtin_update_source()) ? "true" : "false";
  // The literal also pins the program's version, so a build that reports another `current_version`
  // needs it changed here and in the comparisons below that rest on it.
  EXPECT_EQ(ok_json(h, "get_update_check_status"),
            R"({"current_version":"1.26.60","latest_version":null,"update_available":false,)"
            R"("update_url":null,"last_checked_at":null,"auto_check_enabled":true,)"
            R"("checks_configured":)" +
                configured + "}");
}

// The preference reads run in one read transaction each: they answer what is stored, commit
// nothing (the status keeps its cached counts, which any commit would make it read again) and
// leave the connection they borrowed outside any transaction.
TEST(SettingsCommandsTest, PreferenceReadsCommitNothingAndLeaveNoTransactionOpen) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreateAlice).ok);
  // Dark and, in the next call, `media` off both differ from what a fresh profile answers, so
  // those two rows cannot pass on defaults alone.
  ASSERT_TRUE(h.call("set_ui_prefs", R"({"prefs":{"theme":"dark"}})").ok);
  ASSERT_TRUE(h.call("set_attachment_receive_settings", R"({"media":false,"other":true})").ok);
  struct Row {
    std::string command;
    std::string contains;  // a part of the answer that shows the stored value was read
  };
  const std::vector<Row> rows = {
      {"get_ui_prefs", R"("theme":"dark")"},
      {"get_notification_prefs", R"("notificationPreviewMode":"private")"},
      {"get_update_check_status", R"("auto_check_enabled":true)"},
      {"get_attachment_receive_settings", R"("media":false)"},
  };
  const auto file = h.port.active_profile_location() / storage::kDatabaseFileName;
  for (const Row& row : rows) {
    // The order matters: this call fills the status cache before the two baselines are taken. The
    // preference read then runs alone between them and the checks, so a changed commit mark or an
    // extra fill can be put down to that read.
    ASSERT_TRUE(h.call("get_app_status").ok);
    const auto fills = h.context.app_status_cache().fills();
    const auto mark = storage::file_commit_mark(file);
    ASSERT_TRUE(mark.has_value());
    const std::string answer = ok_json(h, row.command);
    EXPECT_NE(answer.find(row.contains), std::string::npos) << row.command << ": " << answer;
    EXPECT_EQ(storage::file_commit_mark(file), mark) << row.command << " committed";
    // Asks for the status again so that a commit by the read would show as a further fill; an
    // equal count means the cached status was still good.
    ASSERT_TRUE(h.call("get_app_status").ok);
    EXPECT_EQ(h.context.app_status_cache().fills(), fills) << row.command;
    auto lease = h.context.stores().acquire(h.port.active_profile_location());
    ASSERT_TRUE(lease.has_value());
    EXPECT_FALSE((*lease)->in_transaction()) << row.command;
  }
}

TEST(SettingsCommandsTest, UiPrefsAreNormalisedOnWriteAndPartialRecordsTakeTheDefaults) {
  struct Case {
    const char* prefs;
    const char* want;
  };
  // In the first case "  Dark " is trimmed and lowercased to "dark" and "XL" becomes "xl", while
  // the unknown skin "neon" is not refused but replaced by "halvo".
  const std::vector<Case> cases = {
      {R"({"theme":"  Dark ","ui_font_scale":"XL","chat_font_scale":"sm","skin":"neon",)"
       R"("video_autoplay_muted":false,"keep_screen_on":true})",
       R"({"theme":"dark","ui_font_scale":"xl","chat_font_scale":"sm","skin":"halvo",)"
       R"("video_autoplay_muted":false,"keep_screen_on":true})"},
      // Only the theme: the other five keys are written with their defaults.
      {R"({"theme":"auto"})",
       R"({"theme":"auto","ui_font_scale":"md","chat_font_scale":"md","skin":"halvo",)"
       R"("video_autoplay_muted":true,"keep_screen_on":false})"},
      // Every skin the interface offers is kept, whatever its case.
      {R"({"theme":"light","skin":"Classic-Coral"})",
       R"({"theme":"light","ui_font_scale":"md","chat_font_scale":"md","skin":"classic-coral",)"
       R"("video_autoplay_muted":true,"keep_screen_on":false})"},
      {R"({"theme":"light","skin":"orchid","ui_font_scale":"md"})",
       R"({"theme":"light","ui_font_scale":"md","chat_font_scale":"md","skin":"orchid",)"
       R"("video_autoplay_muted":true,"keep_screen_on":false})"},
  };
  ApiHarness h;
  // The cases share one profile and run in order, so each write has to replace the one before. The
  // first leaves autoplay muting off and the screen kept on; the second names only the theme and
  // must read back true and false. A key left out is therefore reset to its default, not left as
  // it was.
  for (const auto& c : cases) {
    EXPECT_EQ(ok_json(h, "set_ui_prefs", std::string(R"({"prefs":)") + c.prefs + "}"), "null");
    EXPECT_EQ(ok_json(h, "get_ui_prefs"), c.want) << c.prefs;
  }
  // These values come from the last case of the table; a case added after it would change what is
  // expected here and after the refusal below.
  EXPECT_EQ(stored(h, "ui_skin"), "orchid");
  EXPECT_EQ(stored(h, "video_autoplay_muted"), "true");

  // The theme is the one member without a default. The skin sent is a different one from the
  // stored "orchid", so a write made before the refusal would show.
  Answer no_theme = h.call("set_ui_prefs", R"({"prefs":{"skin":"coral"}})");
  EXPECT_FALSE(no_theme.ok);
  EXPECT_NE(no_theme.json.find("theme"), std::string::npos) << no_theme.json;
  EXPECT_EQ(stored(h, "ui_skin"), "orchid");  // nothing written
}

TEST(SettingsCommandsTest, StoredTextsAreNormalisedOnRead) {
  ApiHarness h;
  store(h, "ui_theme", "DARK");
  store(h, "ui_skin", " Meadow ");
  // "no" is read as false although the default is true, so it counts as a real value and not as an
  // unknown text.
  store(h, "video_autoplay_muted", "no");
  store(h, "keep_screen_on", "maybe");
  EXPECT_EQ(ok_json(h, "get_ui_prefs"),
            R"({"theme":"dark","ui_font_scale":"md","chat_font_scale":"md","skin":"meadow",)"
            R"("video_autoplay_muted":false,"keep_screen_on":false})");
  // The same unknown text gave false for `keep_screen_on` above and gives true here: an unreadable
  // flag takes its own setting's default, not a fixed false.
  store(h, "video_autoplay_muted", "maybe");
  EXPECT_NE(ok_json(h, "get_ui_prefs").find(R"("video_autoplay_muted":true)"), std::string::npos);
  store(h, "ui_locale", "pt_BR");
  EXPECT_EQ(ok_json(h, "get_ui_locale"), R"("pt")");
}

TEST(SettingsCommandsTest, TheLocaleNeedsAnUnlockedProfileAndIsStoredNormalised) {
  ApiHarness h;
  // The harness starts without a session, so the write is refused; the empty optional below shows
  // that the refusal came before anything was stored.
  EXPECT_EQ(h.call("set_ui_locale", R"({"locale":"de"})").json,
            error_json(core::AppErrorKind::ProfileLocked));
  EXPECT_EQ(stored(h, "ui_locale"), std::nullopt);

  ASSERT_TRUE(h.call("create_local_profile", kCreateAlice).ok);
  // A text that names none of the interface's languages is refused (see
  // refused_inputs_test.cpp); these name one.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"pt_BR", R"("pt")"}, {"zh-TW", R"("zh-CN")"}, {"ZH", R"("zh-CN")"},
      {"en-GB", R"("en")"}, {"AR", R"("ar")"},
  };
  // The region is cut off ("en-GB" gives "en"), but both Chinese texts end as "zh-CN", whatever
  // region or case was given. The last case leaves "ar" stored, which the read on the locked
  // profile at the end expects.
  for (const auto& [given, want] : cases) {
    EXPECT_EQ(ok_json(h, "set_ui_locale", std::string(R"({"locale":")") + given + R"("})"), "null");
    EXPECT_EQ(ok_json(h, "get_ui_locale"), want) << given;
  }
  // The preferences work on a locked profile too.
  EXPECT_EQ(h.call("lock_profile").json, "null");
  EXPECT_EQ(ok_json(h, "set_ui_prefs", R"({"prefs":{"theme":"dark"}})"), "null");
  EXPECT_NE(ok_json(h, "get_ui_prefs").find(R"("theme":"dark")"), std::string::npos);
  EXPECT_EQ(ok_json(h, "get_ui_locale"), R"("ar")");
}

TEST(SettingsCommandsTest, NotificationPrefsNeedEveryMemberAndNormaliseThePreviewMode) {
  ApiHarness h;
  // Builds a complete request around one preview mode. The flags mix true and false, so the full
  // comparison below can catch many mix-ups between members.
  auto prefs = [](const char* mode) {
    return std::string(R"({"prefs":{"notificationsEnabled":false,"notificationSoundsEnabled":true,)"
                       R"("messageSoundEnabled":false,"inviteSoundEnabled":true,)"
                       R"("callRingtoneEnabled":false,"vibrationEnabled":false,)"
                       R"("notificationPreviewMode":")") +
           mode + R"("}})";
  };
  EXPECT_EQ(ok_json(h, "set_notification_prefs", prefs("Sender")), "null");
  EXPECT_EQ(ok_json(h, "get_notification_prefs"),
            R"({"notificationsEnabled":false,"notificationSoundsEnabled":true,)"
            R"("messageSoundEnabled":false,"inviteSoundEnabled":true,"callRingtoneEnabled":false,)"
            R"("vibrationEnabled":false,"notificationPreviewMode":"sender"})");
  EXPECT_EQ(stored(h, "message_sound_enabled"), "false");
  // An unknown mode is accepted, but the word itself is not kept: "private" is stored in its
  // place, over the "sender" written before.
  EXPECT_EQ(ok_json(h, "set_notification_prefs", prefs("everything")), "null");
  EXPECT_EQ(stored(h, "notification_preview_mode"), "private");

  // Unlike the interface preferences, this record has no defaults to fall back on. Two of seven
  // members are given, and the refusal names the first one absent in declaration order.
  Answer missing = h.call("set_notification_prefs",
                          R"({"prefs":{"notificationsEnabled":true,"vibrationEnabled":true}})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("notificationSoundsEnabled"), std::string::npos) << missing.json;
}

// Preference records given as arrays: members in declaration order, defaults for a short
// array where the record has them, and the reader's texts for the rest.
TEST(SettingsCommandsTest, PreferenceArraysReadByPositionWithTheReadersTexts) {
  ApiHarness h;
  const std::string ui = "invalid args `prefs` for command `set_ui_prefs`: ";
  const std::string notify = "invalid args `prefs` for command `set_notification_prefs`: ";
  struct Case {
    std::string command;
    std::string prefs;
    std::string refusal;  // empty: accepted
  };
  // A short array is accepted for the interface preferences once it holds the theme: one element
  // leaves five defaults, none is refused as length 0. The notification record needs all seven, so
  // six are refused. One element too many is refused for both, even when it is null.
  const std::vector<Case> cases = {
      {"set_ui_prefs", R"(["dark"])", ""},
      {"set_ui_prefs", R"(["dark","lg","sm","orchid",false])", ""},
      {"set_ui_prefs", "[]", ui + "invalid length 0, expected struct UiPrefs with 6 elements"},
      {"set_ui_prefs", R"(["dark","md","md","halvo",true,false,"x"])",
       ui + "invalid length 7, expected fewer elements in array"},
      // Element checks come first, in order, even when the array is also too long.
      {"set_ui_prefs", R"(["dark",1,"md","halvo",true,false,"x"])",
       ui + "invalid type: integer `1`, expected a string"},
      {"set_ui_prefs", R"({"theme":"dark"})", ""},
      {"set_notification_prefs", R"([true,true,true,true,true,true,"full"])", ""},
      {"set_notification_prefs", R"([true,true,true,true,true,true])",
       notify + "invalid length 6, expected struct NotificationPrefs with 7 elements"},
      {"set_notification_prefs", R"([true,true,1,true,true,true,"full"])",
       notify + "invalid type: integer `1`, expected a boolean"},
      {"set_notification_prefs", R"([true,true,true,true,true,true,"full",null])",
       notify + "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.prefs);
    Answer answer = h.call(c.command, R"({"prefs":)" + c.prefs + "}");
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer.ok) << answer.json;
    } else {
      EXPECT_FALSE(answer.ok);
      // A refusal is answered as a JSON string, hence the added quotes; the exact text is
      // compared, not just a part.
      EXPECT_EQ(answer.json, "\"" + c.refusal + "\"");
    }
  }
  // The five-element array set every member it holds and left the sixth at its default.
  ASSERT_TRUE(h.call("set_ui_prefs", R"({"prefs":["dark","lg","sm","orchid",false]})").ok);
  EXPECT_EQ(ok_json(h, "get_ui_prefs"),
            R"({"theme":"dark","ui_font_scale":"lg","chat_font_scale":"sm","skin":"orchid",)"
            R"("video_autoplay_muted":false,"keep_screen_on":false})");
}

TEST(SettingsCommandsTest, UpdateAutoCheckAndFileLogging) {
  ApiHarness h;
  // This setter answers the whole update status, where the other setters in this test file answer
  // null.
  std::string off = ok_json(h, "set_update_auto_check", R"({"enabled":false})");
  EXPECT_NE(off.find(R"("auto_check_enabled":false)"), std::string::npos) << off;
  EXPECT_EQ(stored(h, "update_auto_check"), "0");
  store(h, "update_auto_check", "false");  // only exactly "0" is off
  EXPECT_NE(ok_json(h, "get_update_check_status").find(R"("auto_check_enabled":true)"),
            std::string::npos);

  // No check is run: the stored version and address stand in for its result, and
  // `update_available` is worked out on read by comparing 1.27.0 with the running 1.26.60.
  store(h, "update_latest_version", "1.27.0");
  store(h, "update_latest_url", "https://example.invalid/r");
  std::string newer = ok_json(h, "get_update_check_status");
  EXPECT_NE(newer.find(R"("latest_version":"1.27.0","update_available":true,)"
                       R"("update_url":"https://example.invalid/r")"),
            std::string::npos)
      << newer;

  EXPECT_EQ(ok_json(h, "set_file_logging_enabled", R"({"enabled":false})"), "null");
  EXPECT_EQ(stored(h, "file_logging_enabled"), "0");
  std::string status = ok_json(h, "get_file_logging_status");
  EXPECT_NE(status.find(R"("enabled":false)"), std::string::npos) << status;
  // The size is looked for by name alone, as its value depends on the log files present.
  EXPECT_NE(status.find(R"("total_bytes":)"), std::string::npos) << status;
}

TEST(SettingsCommandsTest, VersionComparison) {
  struct Case {
    const char* latest;
    const char* current;
    // False covers three outcomes: an older version, an equal one, and a text that does not parse.
    bool newer;
  };
  // A letter before the first number is no version at all.
  const std::vector<Case> cases = {
      {"1.27.0", "1.26.60", true},
      {"1.26.60", "1.26.60", false},
      {"1.26.59", "1.26.60", false},
      {"2.0.0-rc1", "1.26.60", true},
      {"1.26", "1.26.60", false},
      {"", "1.26.60", false},
      {"1.x.0", "1.26.60", false},
      {"10.0.0", "9.99.99", true},
      // A letter before the first number does not parse.
      {"v1.26.61", "1.26.60", false},
      {"1.26.61", "1.26.60", true},
      {"1.27.0-beta.1", "1.26.60", true},
      {"2.0.0", "1.26.60", true},
      {"1.26.60-rc.1", "1.26.60", false},
      {"1.26.60", "1.26.60-rc.1", true},
      {"1.26.60-alpha.1", "1.26.60-alpha", true},
      {"1.26.60-alpha", "1.26.60-alpha.1", false},
      {"1.26.60-alpha.beta", "1.26.60-alpha.1", true},
      {"1.26.60-11", "1.26.60-2", true},
      {"1.26.60-2", "1.26.60-11", false},
      {"1.26.60-beta", "1.26.60-alpha", true},
      {"1.26.60-alpha", "1.26.60-alphab", false},
      {"1.26.60-a", "1.26.60-99", true},
      {"1.27", "1.26.60", false},
      {"1.27.0.1", "1.26.60", false},
      {"1.27.0-", "1.26.60", false},
      {"1.27.0+build.5", "1.26.60", true},
      {"1.26.60+build.5", "1.26.60", false},
      {" 1.27.0 ", "1.26.60", true},
      {"01.27.00", "1.26.60", true},
      {"1..0", "1.26.60", false},
      {"18446744073709551616.0.0", "1.26.60", false},
  };
  // Pre-release parts made of digits compare as numbers, so 11 is above 2, and rank below parts
  // with letters, so "a" beats 99. A release is above its own pre-releases, and build data after
  // "+" does not count. Exactly three numbers are needed: "1.27" is refused, not padded to 1.27.0.
  // Outer spaces and leading zeros are accepted. 18446744073709551616 is 2^64, one past the
  // largest unsigned 64-bit value, and does not parse.
  for (const auto& c : cases) {
    EXPECT_EQ(update_is_newer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
  }
}

// The check time is a number in the status, null when the stored text is not one.
TEST(SettingsCommandsTest, LastCheckTimeIsAnIntegerOrNull) {
  ApiHarness h;
  // The whole text must be a number: "12 " with its trailing space gives null, and so does a value
  // too large for 64 bits, which is not clamped. Zero is a real time and stays 0. The comma
  // closing each expected member keeps a longer number from matching by its first digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1767000000", R"("last_checked_at":1767000000,)"},
      {"0", R"("last_checked_at":0,)"},
      {"-5", R"("last_checked_at":-5,)"},
      {"soon", R"("last_checked_at":null,)"},
      {"", R"("last_checked_at":null,)"},
      {"12 ", R"("last_checked_at":null,)"},
      {"99999999999999999999", R"("last_checked_at":null,)"},
  };
  for (const auto& [stored_text, member] : cases) {
    store(h, "update_last_check_at", stored_text);
    const std::string status = ok_json(h, "get_update_check_status");
    EXPECT_NE(status.find(member), std::string::npos) << stored_text << ": " << status;
  }
  // A stored latest version that does not parse is shown but offers no update.
  store(h, "update_latest_version", "v9.0.0");
  const std::string status = ok_json(h, "get_update_check_status");
  EXPECT_NE(status.find(R"("latest_version":"v9.0.0","update_available":false)"), std::string::npos)
      << status;
}

}  // namespace
}  // namespace halvo::api
