/*
 * Reads and writes profile settings as text rows of app_meta and maps the stored text to typed or
 * normalised values. Most readers go through read_setting, which fetches the row with
 * Storage::get_app_meta, answers a missing row with the key's default and hands a present one to a
 * mapping function. Writers end in Storage::set_app_meta, which inserts or overwrites the row and
 * stamps its time. The normalisers touch no storage, so they serve both stored values and text
 * from callers.
 */
#include "storage/settings.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "storage/detail/query.h"
#include "storage/detail/store_time.h"
#include "storage/detail/text.h"

namespace halvo::storage {
namespace {

constexpr std::string_view kSelectMeta = "SELECT value FROM app_meta WHERE key = ?1";
// The upsert replaces value and time in one statement, so a caller need not know whether the key
// exists. The time moves even when the value is the same.
constexpr std::string_view kUpsertMeta =
    "INSERT INTO app_meta (key, value, updated_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

// The input is normalised but the candidates are not, so entries of `accepted` must be written in
// lower case without outer spaces or they can never match. The fallback need not be among them.
template <std::size_t N>
std::string pick(std::string_view text, const std::array<std::string_view, N>& accepted,
                 std::string_view fallback) {
  const std::string word = detail::normalize_word(text);
  for (const auto candidate : accepted) {
    if (word == candidate) {
      return std::string(candidate);
    }
  }
  return std::string(fallback);
}

// Reads a key through Storage::get_app_meta and maps it; absent gives `absent`.
template <class T, class F>
core::Result<T> read_setting(Storage& storage, std::string_view key, T absent, F&& map) {
  HALVO_TRY_ASSIGN(const auto& value, storage.get_app_meta(key));
  // Only a missing row takes this path. An empty stored value counts as present and goes to `map`,
  // which has to cope with it.
  if (!value) {
    return absent;
  }
  return map(*value);
}

}  // namespace

// ---- Storage members ----

core::Result<std::optional<std::string>> Storage::get_app_meta(std::string_view key) {
  return detail::query_first_text(*this, kSelectMeta, {key});
}

core::Result<void> Storage::set_app_meta(std::string_view key, std::string_view value) {
  HALVO_TRY(execute(kUpsertMeta, {key, value, detail::now_text()}));
  return {};
}

// The default is given twice, once for a missing row and once for an unrecognised word; both must
// change together or the two cases would answer differently.
core::Result<bool> Storage::get_close_to_tray() {
  return read_setting(*this, "close_to_tray", true,
                      [](const std::string& v) { return parse_bool_setting(v, true); });
}

core::Result<bool> Storage::get_offline_delivery_enabled() {
  return read_setting(*this, "offline_delivery_enabled", true,
                      [](const std::string& v) { return parse_bool_setting(v, true); });
}

core::Result<std::pair<bool, bool>> Storage::get_attachment_auto_accept() {
  // These two flags are compared exactly, not through parse_bool_setting. Media is on unless the
  // text is "0", and other files are off unless it is "1", so a stored "true" gives true for media
  // but false for other files.
  HALVO_TRY_ASSIGN(auto media, read_setting(*this, "attachment_auto_accept_media", true,
                                            [](const std::string& v) { return v != "0"; }));
  HALVO_TRY_ASSIGN(auto other, read_setting(*this, "attachment_auto_accept_other", false,
                                            [](const std::string& v) { return v == "1"; }));
  return std::pair{media, other};
}

core::Result<std::string> Storage::get_notification_preview_mode() {
  return read_setting(*this, "notification_preview_mode", std::string("private"),
                      [](const std::string& v) { return normalize_notification_preview_mode(v); });
}

// Normalising before the write means that this setter stores only "sender", "message" or
// "private"; unknown text is stored as "private" and not rejected.
core::Result<void> Storage::set_notification_preview_mode(std::string_view mode) {
  return set_app_meta("notification_preview_mode", normalize_notification_preview_mode(mode));
}

core::Result<std::optional<std::string>> Storage::get_profile_display_name_hint() {
  return read_setting(*this, "profile_display_name_hint", std::optional<std::string>(),
                      [](const std::string& v) -> std::optional<std::string> {
                        const auto trimmed = core::trim_unicode(v);
                        // A hint of nothing but white space is reported as none, the same as a
                        // missing row.
                        if (trimmed.empty()) {
                          return std::nullopt;
                        }
                        return std::string(trimmed);
                      });
}

core::Result<void> Storage::set_profile_display_name_hint(std::string_view name) {
  const auto trimmed = core::trim_unicode(name);
  // A blank name is a successful no-op: it leaves an earlier hint in place and cannot be used to
  // clear it.
  if (trimmed.empty()) {
    return {};
  }
  // Every unlock refreshes the hint; most of the time it is unchanged, and skipping that write
  // spares the unlock a commit and the checkpoint its connection would run on close.
  HALVO_TRY_ASSIGN(auto stored, get_app_meta("profile_display_name_hint"));
  // The stored text is compared untrimmed with the trimmed name, so a row with outer spaces is
  // rewritten once in trimmed form.
  if (stored && *stored == trimmed) {
    return {};
  }
  return set_app_meta("profile_display_name_hint", trimmed);
}

// ---- normalisers ----

bool parse_bool_setting(std::string_view text, bool default_value) {
  const std::string word = detail::normalize_word(text);
  if (word == "1" || word == "true" || word == "yes" || word == "on") {
    return true;
  }
  if (word == "0" || word == "false" || word == "no" || word == "off") {
    return false;
  }
  return default_value;
}

// "private" is missing from the list because the fallback already yields it, both for that word
// and for unknown text.
std::string normalize_notification_preview_mode(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kModes = {"sender", "message"};
  return pick(text, kModes, "private");
}

std::string ui_skin_from_str(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kSkins = {"halvo", "classic-bubble", "bubble",
                                                             "plum",  "azure",          "meadow"};
  return pick(text, kSkins, "halvo");
}

std::string ui_theme_from_str(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kThemes = {"dark", "light", "auto"};
  return pick(text, kThemes, "light");
}

std::string font_scale_from_str(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kScales = {"sm", "md", "lg", "xl"};
  return pick(text, kScales, "md");
}

namespace {

// The language a locale text names: the lowered, trimmed tag with "_" as "-", its first subtag
// one of the interface's languages ("zh" and every "zh-" tag as "zh-CN"); none otherwise.
std::optional<std::string> ui_language_of(std::string_view text) {
  // Traced example: " PT_br " becomes "pt_br", then "pt-br", and its first subtag "pt" is in the
  // list, so the result is "pt"; the region is dropped.
  std::string tag = detail::normalize_word(text);
  std::replace(tag.begin(), tag.end(), '_', '-');
  // Chinese is handled before the list because its result keeps a region: "zh", "zh_TW" and
  // "zh-Hant" all give "zh-CN". A tag such as "zho" does not match here and ends as none.
  if (tag == "zh" || (tag.size() >= 3 && tag.starts_with("zh-"))) {
    return "zh-CN";
  }
  // For a tag without "-", find gives npos and substr then takes the whole tag. The view points
  // into `tag`, so the result is copied from the list entry.
  const std::string_view language = std::string_view(tag).substr(0, tag.find('-'));
  static constexpr std::array<std::string_view, 19> kLanguages = {
      "en", "es", "hi", "bn", "pt", "ru", "ja", "ar", "id", "tr",
      "ko", "de", "vi", "uz", "el", "be", "cs", "nl", "pl"};
  for (const auto code : kLanguages) {
    if (language == code) {
      return std::string(code);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_ui_locale(std::string_view text) {
  return ui_language_of(text).value_or("en");
}

std::optional<std::string> known_ui_locale(std::string_view text) {
  // The limit applies to the raw bytes before trimming, so a 36-byte text is refused even if most
  // of it is spaces. normalize_ui_locale has no such limit.
  if (text.size() > kMaxUiLocaleBytes) {
    return std::nullopt;
  }
  return ui_language_of(text);
}

std::string media_kind_from_mime(std::string_view mime) {
  const std::string type = detail::lower_for_ascii_compare(core::trim_unicode(mime));
  // Only ASCII letters are lowered here; the Kelvin-sign rule of the word compare is harmless
  // because no accepted prefix contains "k".
  if (type.size() >= 6) {
    // Each of the three prefixes is six characters long, slash included, so "IMAGE/PNG" gives
    // "image" while a bare "image" ends as "file".
    if (type.starts_with("image/")) {
      return "image";
    }
    if (type.starts_with("video/")) {
      return "video";
    }
    if (type.starts_with("audio/")) {
      return "audio";
    }
  }
  return "file";
}

// ---- table access ----

core::Result<std::optional<std::string>> get_non_empty_app_meta(Storage& storage,
                                                                std::string_view key) {
  auto value = storage.get_app_meta(key);
  // Three states are told apart here: a failed read and a missing row fall through to the return
  // below unchanged, and only a present but empty value is turned into none.
  if (value && *value && (*value)->empty()) {
    return std::nullopt;
  }
  return value;
}

core::Result<void> set_app_meta(Storage& storage, std::string_view key, std::string_view value) {
  return storage.set_app_meta(key, value);
}

core::Result<void> insert_app_meta_raw(Storage& storage, std::span<const AppMetaRow> rows) {
  // No transaction is opened here, so whether rows inserted before a failure are kept depends on
  // the caller's transaction. Unlike set_app_meta, the statement has no conflict clause and does
  // not overwrite.
  for (const auto& row : rows) {
    HALVO_TRY(storage.execute("INSERT INTO app_meta(key, value, updated_at) VALUES (?1, ?2, ?3)",
                              {row.key, row.value, row.updated_at}));
  }
  return {};
}

// ---- UI preferences ----

core::Result<std::string> ui_skin(Storage& storage) {
  return read_setting(storage, "ui_skin", std::string("halvo"), ui_skin_from_str);
}

core::Result<std::string> ui_theme(Storage& storage) {
  return read_setting(storage, "ui_theme", std::string("light"), ui_theme_from_str);
}

core::Result<std::string> ui_font_scale(Storage& storage) {
  return read_setting(storage, "ui_font_scale", std::string("md"), font_scale_from_str);
}

core::Result<std::string> chat_font_scale(Storage& storage) {
  return read_setting(storage, "chat_font_scale", std::string("md"), font_scale_from_str);
}

// An unsupported stored locale reads as "en", so a caller cannot tell it from a stored "en";
// known_ui_locale makes that distinction.
core::Result<std::string> ui_locale(Storage& storage) {
  return read_setting(storage, "ui_locale", std::string("en"), normalize_ui_locale);
}

core::Result<bool> keep_screen_on(Storage& storage) {
  return read_setting(storage, "keep_screen_on", false,
                      [](const std::string& v) { return parse_bool_setting(v, false); });
}

// The words written here are among those parse_bool_setting accepts, so the value reads back
// unchanged.
core::Result<void> set_keep_screen_on(Storage& storage, bool on) {
  return storage.set_app_meta("keep_screen_on", on ? "true" : "false");
}

core::Result<bool> vibration_enabled(Storage& storage) {
  return read_setting(storage, "vibration_enabled", true,
                      [](const std::string& v) { return parse_bool_setting(v, true); });
}

core::Result<void> set_vibration_enabled(Storage& storage, bool on) {
  return storage.set_app_meta("vibration_enabled", on ? "true" : "false");
}

core::Result<std::string> device_sync_mode(Storage& storage) {
  return read_setting(storage, "device_sync_mode", std::string("manual"), [](const std::string& v) {
    return v == "nearby" ? std::string("nearby") : std::string("manual");
  });
}

core::Result<void> store_device_sync_mode(Storage& storage, std::string_view mode) {
  // Unlike the preview-mode setter, this one rejects unknown text without writing. The match is
  // exact, so "Nearby" fails, just as the reader would not recognise it.
  if (mode != "manual" && mode != "nearby") {
    return core::fail(core::AppError::internal("invalid_sync_mode"));
  }
  return storage.set_app_meta("device_sync_mode", mode);
}

}  // namespace halvo::storage
