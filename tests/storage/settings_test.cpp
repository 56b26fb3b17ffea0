// Settings rows: the two row accessors, the boolean reader, the named settings and the UI
// preference normalisers.
#include "storage/settings.h"

#include <gtest/gtest.h>

#include "storage/store_fixture.h"

namespace halvo::storage {
namespace {

using testing::RawDb;
using testing::show;
using testing::TempDir;

// Each text is parsed with both defaults, which separates a recognised word from a fallback. Equal
// expectations mean the word decided; false then true means the default came through.
TEST(ParseBoolSetting, WordsAreTrimmedAndCaseFoldedOthersGiveTheDefault) {
  struct Case {
    const char* text;
    bool when_default_false;
    bool when_default_true;
  };
  // Trimming covers the ends alone, so "1 0" is not read as "1". Neither a prefix such as "y" nor
  // a byte that is not valid UTF-8 is recognised, and both give the default.
  const Case cases[] = {
      {"1", true, true},    {"true", true, true},           {"  Yes \t", true, true},
      {"ON", true, true},   {"\u00a0on\u3000", true, true},  // Unicode white space
      {"0", false, false},  {"OFF", false, false},          {" False", false, false},
      {"no", false, false}, {"enabled", false, true},       {"", false, true},
      {"y", false, true},   {"1 0", false, true},           {"\xff", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_bool_setting(c.text, false), c.when_default_false) << '"' << c.text << '"';
    EXPECT_EQ(parse_bool_setting(c.text, true), c.when_default_true) << '"' << c.text << '"';
  }
}

// Unknown input gives the fallback of its own set rather than an error, for example "black" gives
// "light" and "neon" gives "halvo".
TEST(Normalisers, MapFreeTextToTheirFixedSets) {
  struct Case {
    // A plain function pointer, so one table can cover all the normalisers as long as they share
    // this signature.
    std::string (*normalise)(std::string_view);
    const char* input;
    const char* output;
  };
  // The locale rows show that the language part is compared as a whole: "de-AT" gives "de" and
  // "zh-" gives "zh-CN", but "zho" and "eng" match no language and give "en". For media kinds the
  // slash matters: "video/" is enough for "video", while a bare "image" is a "file".
  const Case cases[] = {
      {normalize_notification_preview_mode, "  Message ", "message"},
      {normalize_notification_preview_mode, "SENDER", "sender"},
      {normalize_notification_preview_mode, "everything", "private"},
      {normalize_notification_preview_mode, "", "private"},
      {ui_theme_from_str, " DARK ", "dark"},
      {ui_theme_from_str, "auto", "auto"},
      {ui_theme_from_str, "black", "light"},
      {ui_skin_from_str, "BUBBLE", "bubble"},
      {ui_skin_from_str, "Classic-Bubble", "classic-bubble"},
      {ui_skin_from_str, "", "halvo"},
      {ui_skin_from_str, "neon", "halvo"},
      {font_scale_from_str, "XL", "xl"},
      {font_scale_from_str, "xxl", "md"},
      {font_scale_from_str, "small", "md"},
      {normalize_ui_locale, "PT_br", "pt"},
      {normalize_ui_locale, "zh", "zh-CN"},
      {normalize_ui_locale, "zh-Hant-TW", "zh-CN"},
      {normalize_ui_locale, "ZH_tw", "zh-CN"},
      {normalize_ui_locale, "zho", "en"},
      {normalize_ui_locale, "zh-", "zh-CN"},
      {normalize_ui_locale, "", "en"},
      {normalize_ui_locale, "de-AT", "de"},
      {normalize_ui_locale, "fr", "en"},
      {normalize_ui_locale, "eng", "en"},
      {normalize_ui_locale, " uz ", "uz"},
      {normalize_ui_locale, "\u212Ao", "ko"},  // KELVIN SIGN lower-cases to "k"
      {media_kind_from_mime, "IMAGE/PNG", "image"},
      {media_kind_from_mime, "image", "file"},
      {media_kind_from_mime, "  audio/ogg ", "audio"},
      {media_kind_from_mime, "video/", "video"},
      {media_kind_from_mime, "application/pdf", "file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.normalise(c.input), c.output) << '"' << c.input << '"';
  }
}

// Gives each test a new database that has been through open_db, so the rows written during
// opening, such as created_at, already exist when the test body starts.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db(tmp_.path());
    ASSERT_TRUE(opened) << opened.error().debug();
    storage_.emplace(std::move(*opened));
  }
  // Valid once SetUp has succeeded. GoogleTest skips the test body after a fatal failure in SetUp,
  // so tests need no check of their own.
  Storage& storage() { return *storage_; }
  // Writes the value as given, past the normalising setters, so tests can plant forms those
  // setters would not store. A failed ASSERT leaves this helper but not the calling test.
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(storage().set_app_meta(key, value));
  }
  // Declared before storage_, because members are destroyed in reverse order: the storage must go
  // before the folder its file lives in.
  TempDir tmp_;
  // Optional because the storage comes from open_db in SetUp, after the fixture has been
  // constructed.
  std::optional<Storage> storage_;
};

TEST_F(SettingsTest, UpsertReplacesValueAndTimeAndKeepsOneRow) {
  // Plants a row with a time far in the past, so the later check that updated_at changed does not
  // depend on how fast the test runs.
  ASSERT_TRUE(storage().execute_batch(
      "INSERT INTO app_meta VALUES ('k', 'first', '2000-01-01T00:00:00+00:00')"));
  put("k", "second");
  RawDb raw(tmp_.path() / "halvo.sqlite3");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM app_meta WHERE key = 'k'"), "1");
  EXPECT_EQ(raw.scalar("SELECT value FROM app_meta WHERE key = 'k'"), "second");
  EXPECT_NE(raw.scalar("SELECT updated_at FROM app_meta WHERE key = 'k'"),
            "2000-01-01T00:00:00+00:00");
}

// The two readers differ on an empty value: get_app_meta returns it, while get_non_empty_app_meta
// treats it like a missing key. Blanks around a value are not trimmed by the latter.
TEST_F(SettingsTest, EmptyValueIsPresentForTheStoreReaderAbsentForTheSettingsReader) {
  put("proxy_active_id", "");
  EXPECT_EQ(show(storage().get_app_meta("proxy_active_id")), "");
  EXPECT_EQ(show(get_non_empty_app_meta(storage(), "proxy_active_id")), "<absent>");
  EXPECT_EQ(show(get_non_empty_app_meta(storage(), "never_written")), "<absent>");
  put("proxy_active_id", " x ");
  EXPECT_EQ(show(get_non_empty_app_meta(storage(), "proxy_active_id")), " x ");  // stored as is
}

TEST_F(SettingsTest, NamedSettingsReadTheirDefaultsAndStoredForms) {
  struct Case {
    const char* key;
    std::optional<const char*> stored;  // none: never written
    // Brings member getters, free functions and one half of a pair into a single form, so one loop
    // can check them all.
    std::function<core::Result<bool>(Storage&)> read;
    bool expected;
  };
  auto close_to_tray = [](Storage& s) { return s.get_close_to_tray(); };
  auto offline = [](Storage& s) { return s.get_offline_delivery_enabled(); };
  // The getter returns both attachment flags at once. This takes the first, for media, and passes
  // an error on so that the loop's ASSERT reports it; the next lambda does the same for the
  // second.
  auto media = [](Storage& s) -> core::Result<bool> {
    auto both = s.get_attachment_auto_accept();
    if (!both) {
      return std::unexpected(both.error());
    }
    return both->first;
  };
  auto other = [](Storage& s) -> core::Result<bool> {
    auto both = s.get_attachment_auto_accept();
    if (!both) {
      return std::unexpected(both.error());
    }
    return both->second;
  };
  auto screen = [](Storage& s) { return keep_screen_on(s); };
  auto vibration = [](Storage& s) { return vibration_enabled(s); };
  // An unrecognised word shows each setting's default: "maybe" leaves keep_screen_on off and
  // vibration_enabled on. The attachment flags do not use the word list and compare with a single
  // digit, so "false" and "true" have no effect there.
  const Case cases[] = {
      {"close_to_tray", std::nullopt, close_to_tray, true},
      {"close_to_tray", "false", close_to_tray, false},
      {"close_to_tray", "sometimes", close_to_tray, true},
      {"offline_delivery_enabled", std::nullopt, offline, true},
      {"offline_delivery_enabled", " no ", offline, false},
      {"attachment_auto_accept_media", std::nullopt, media, true},
      {"attachment_auto_accept_media", "false", media, true},  // only "0" switches it off
      {"attachment_auto_accept_media", "0", media, false},
      {"attachment_auto_accept_other", std::nullopt, other, false},
      {"attachment_auto_accept_other", "true", other, false},  // only "1" switches it on
      {"attachment_auto_accept_other", "1", other, true},
      {"keep_screen_on", std::nullopt, screen, false},
      {"keep_screen_on", "yes", screen, true},
      {"keep_screen_on", "maybe", screen, false},
      {"vibration_enabled", std::nullopt, vibration, true},
      {"vibration_enabled", "maybe", vibration, true},
      {"vibration_enabled", "off", vibration, false},
  };
  for (const auto& c : cases) {
    // The cases share one database, so the row left by the case before must go, or "never written"
    // would read an old value.
    ASSERT_TRUE(storage().execute("DELETE FROM app_meta WHERE key = ?1", {c.key}));
    if (c.stored) {
      put(c.key, *c.stored);
    }
    auto value = c.read(storage());
    ASSERT_TRUE(value) << c.key;
    EXPECT_EQ(*value, c.expected) << c.key << " = " << c.stored.value_or("<never written>");
  }
}

// Normalising happens on both sides. The setter stores "loud" as "private", and the getter still
// reads a directly written "SENDER" as "sender".
TEST_F(SettingsTest, PreviewModeIsStoredNormalised) {
  EXPECT_EQ(storage().get_notification_preview_mode(), "private");
  ASSERT_TRUE(storage().set_notification_preview_mode("  Message "));
  EXPECT_EQ(show(storage().get_app_meta("notification_preview_mode")), "message");
  ASSERT_TRUE(storage().set_notification_preview_mode("loud"));
  EXPECT_EQ(show(storage().get_app_meta("notification_preview_mode")), "private");
  put("notification_preview_mode", "SENDER");
  EXPECT_EQ(storage().get_notification_preview_mode(), "sender");
}

TEST_F(SettingsTest, DisplayNameHintIsTrimmedAndBlankNeverOverwrites) {
  EXPECT_EQ(show(storage().get_profile_display_name_hint()), "<absent>");
  ASSERT_TRUE(storage().set_profile_display_name_hint("  Alice \n"));
  EXPECT_EQ(show(storage().get_app_meta("profile_display_name_hint")), "Alice");
  // A blank hint is accepted without an error but leaves the stored name alone.
  ASSERT_TRUE(storage().set_profile_display_name_hint(" \t "));
  EXPECT_EQ(show(storage().get_profile_display_name_hint()), "Alice");
  // Written directly, a blank value does reach the table, and the reader must then report it as
  // absent.
  put("profile_display_name_hint", "   ");
  EXPECT_EQ(show(storage().get_profile_display_name_hint()), "<absent>");
}

// The first checks run before any of these keys is written and show the defaults. After that,
// stored values go through the same normalising as free text, so "ru_RU" reads as "ru" and an
// empty skin as "halvo".
TEST_F(SettingsTest, UiPreferencesFallBackOnUnknownValues) {
  EXPECT_EQ(ui_theme(storage()), "light");
  EXPECT_EQ(ui_skin(storage()), "halvo");
  EXPECT_EQ(ui_font_scale(storage()), "md");
  EXPECT_EQ(chat_font_scale(storage()), "md");
  EXPECT_EQ(ui_locale(storage()), "en");
  put("ui_theme", " Dark ");
  put("ui_skin", "");
  put("chat_font_scale", "LG");
  put("ui_locale", "ru_RU");
  EXPECT_EQ(ui_theme(storage()), "dark");
  EXPECT_EQ(ui_skin(storage()), "halvo");
  EXPECT_EQ(chat_font_scale(storage()), "lg");
  EXPECT_EQ(ui_locale(storage()), "ru");
  ASSERT_TRUE(set_keep_screen_on(storage(), true));
  ASSERT_TRUE(set_vibration_enabled(storage(), false));
  EXPECT_EQ(show(storage().get_app_meta("keep_screen_on")), "true");
  EXPECT_EQ(show(storage().get_app_meta("vibration_enabled")), "false");
}

// The mode is matched exactly, with no trimming or case folding as for the UI preferences. The
// setter refuses "Nearby" with an error, and the getter reads that same text as "manual" when it
// is already stored.
TEST_F(SettingsTest, DeviceSyncModeIsCompared) {
  EXPECT_EQ(device_sync_mode(storage()), "manual");
  ASSERT_TRUE(store_device_sync_mode(storage(), "nearby"));
  EXPECT_EQ(device_sync_mode(storage()), "nearby");
  auto refused = store_device_sync_mode(storage(), "Nearby");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::AppError::internal("invalid_sync_mode"));
  EXPECT_EQ(device_sync_mode(storage()), "nearby");  // nothing written
  put("device_sync_mode", "Nearby");
  EXPECT_EQ(device_sync_mode(storage()), "manual");
}

// Rows go in one after another and keep the time they were given. The clash on the second row ends
// the call with an error; "a", already inserted, stays, and "b" is not reached.
TEST_F(SettingsTest, RawInsertKeepsTimesAndStopsAtAnExistingKey) {
  const AppMetaRow rows[] = {
      {"a", "1", "2001-01-01T00:00:00+00:00"},
      {"created_at", "x", "x"},  // exists already
      {"b", "2", "2002-01-01T00:00:00+00:00"},
  };
  auto result = insert_app_meta_raw(storage(), rows);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), core::AppErrorKind::Internal);
  RawDb raw(tmp_.path() / "halvo.sqlite3");
  EXPECT_EQ(raw.scalar("SELECT updated_at FROM app_meta WHERE key = 'a'"),
            "2001-01-01T00:00:00+00:00");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM app_meta WHERE key = 'b'"), "0");
}

// Key and value both contain quotes that would end an SQL literal if pasted into a statement.
// Reading them back unchanged shows they were handled as data.
TEST_F(SettingsTest, OutsideTextNeverChangesTheStatement) {
  const std::string key = "k'); DROP TABLE app_meta; --";
  put(key, "v' OR '1'='1");
  EXPECT_EQ(show(storage().get_app_meta(key)), "v' OR '1'='1");
  // A key cut off at its first quote would have been stored as "k", so that key must be absent.
  EXPECT_EQ(show(storage().get_app_meta("k")), "<absent>");
  EXPECT_TRUE(storage().count_table_rows("app_meta"));
}

}  // namespace
}  // namespace halvo::storage
