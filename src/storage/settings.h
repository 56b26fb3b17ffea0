// Settings of a profile: the rows of `app_meta`, the boolean reader, the UI-preference readers
// and writers and their normalisers. Readers never fail on a stored value they do not
// recognise: they give the key's default. Failures are database errors (Internal).
//
// The row accessors on Storage itself (Storage::get_app_meta and friends, storage/db.h) return
// an empty value as present; get_non_empty_app_meta below counts an empty value as absent.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "core/app_error.h"
#include "storage/db.h"

namespace halvo::storage {

// "1", "true", "yes", "on" -> true; "0", "false", "no", "off" -> false, after trimming white
// space and ignoring case; anything else -> the default.
[[nodiscard]] bool parse_bool_setting(std::string_view text, bool default_value);

// "sender" or "message" (trimmed, any case) as themselves; anything else "private".
[[nodiscard]] std::string normalize_notification_preview_mode(std::string_view text);

[[nodiscard]] std::string ui_skin_from_str(std::string_view text);     // default "halvo"
[[nodiscard]] std::string ui_theme_from_str(std::string_view text);    // default "light"
[[nodiscard]] std::string font_scale_from_str(std::string_view text);  // default "md"
[[nodiscard]] std::string normalize_ui_locale(std::string_view text);  // default "en"
// The longest locale text a caller may set: a language tag of every subtag the interface could
// use is far shorter (RFC 5646 asks tag readers to take 35 characters).
inline constexpr std::size_t kMaxUiLocaleBytes = 35;
// The normalised locale when `text` (at most kMaxUiLocaleBytes) names one of the interface's
// languages; none for anything normalize_ui_locale would only fall back to "en" for.
[[nodiscard]] std::optional<std::string> known_ui_locale(std::string_view text);
// "image", "video", "audio" from the MIME type's top-level type; otherwise "file".
[[nodiscard]] std::string media_kind_from_mime(std::string_view mime);

// The value, or none when there is no row or the value is empty.
[[nodiscard]] core::Result<std::optional<std::string>> get_non_empty_app_meta(Storage& storage,
                                                                              std::string_view key);
[[nodiscard]] core::Result<void> set_app_meta(Storage& storage, std::string_view key,
                                              std::string_view value);

struct AppMetaRow {
  std::string key;
  std::string value;
  std::string updated_at;
};
// Plain inserts in list order, keeping the given updated_at; the first failure (a key that
// already exists, for example) stops and is returned.
[[nodiscard]] core::Result<void> insert_app_meta_raw(Storage& storage,
                                                     std::span<const AppMetaRow> rows);

[[nodiscard]] core::Result<std::string> ui_skin(Storage& storage);
[[nodiscard]] core::Result<std::string> ui_theme(Storage& storage);
[[nodiscard]] core::Result<std::string> ui_font_scale(Storage& storage);
[[nodiscard]] core::Result<std::string> chat_font_scale(Storage& storage);
[[nodiscard]] core::Result<std::string> ui_locale(Storage& storage);
[[nodiscard]] core::Result<bool> keep_screen_on(Storage& storage);
[[nodiscard]] core::Result<void> set_keep_screen_on(Storage& storage, bool on);
[[nodiscard]] core::Result<bool> vibration_enabled(Storage& storage);
[[nodiscard]] core::Result<void> set_vibration_enabled(Storage& storage, bool on);
// "manual" or "nearby" exactly as stored; anything else "manual".
[[nodiscard]] core::Result<std::string> device_sync_mode(Storage& storage);
// Stores exactly "manual" or "nearby"; any other text fails with Internal "invalid_sync_mode".
[[nodiscard]] core::Result<void> store_device_sync_mode(Storage& storage, std::string_view mode);

}  // namespace halvo::storage
