/*
 * Reads and writes the active profile's preference rows for the interface and answers each command
 * through its responder. A body that takes arguments parses them before it opens a store, so a
 * malformed request changes nothing. The store work then runs in a lambda called on the spot: the
 * HALVO_TRY macros leave that lambda with an error, and the body turns its one result into one
 * answer. Reads of several rows share a snapshot, while the setters write row by row. The wire
 * names in the codec tables and the row names in the store are separate sets of strings.
 */
#include "api/commands/settings.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include "api/commands/common_args.h"
#include "api/commands/read_snapshot.h"
#include "api/commands/release_version.h"
#include "api/registry/answer.h"
#include "api/registry/argument_record.h"
#include "api/registry/arguments.h"
#include "api/update_check.h"
#include "core/file_log.h"
#include "core/text.h"
#include "core/try.h"
#include "core/version.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace halvo::api {

namespace {

// The interface's six skins. The page shows and stores these ids, so the backend keeps the same
// list: a skin it did not know would come back as "halvo" and undo the user's choice.
constexpr std::array<std::string_view, 6> kInterfaceSkins = {"halvo",  "classic-coral", "coral",
                                                             "orchid", "azure",         "meadow"};

// Both the answer of get_ui_prefs and the argument of set_ui_prefs, so a key changed in the table
// changes both directions of the interface's contract. "theme" is the one field without
// codec::kDefault.
struct UiPrefs {
  std::string theme = "light";
  std::string ui_font_scale = "md";
  std::string chat_font_scale = "md";
  std::string skin = "halvo";
  bool video_autoplay_muted = true;
  bool keep_screen_on = false;
  static const codec::RecordTable<UiPrefs>& codec_table() {
    // A function-local static is built on the first call, and the language makes that first call
    // thread-safe; later calls return the same table.
    static const codec::RecordTable<UiPrefs> table{
        "UiPrefs",
        {codec::field<&UiPrefs::theme>("theme"),
         codec::field<&UiPrefs::ui_font_scale>("ui_font_scale", codec::kDefault),
         codec::field<&UiPrefs::chat_font_scale>("chat_font_scale", codec::kDefault),
         codec::field<&UiPrefs::skin>("skin", codec::kDefault),
         codec::field<&UiPrefs::video_autoplay_muted>("video_autoplay_muted", codec::kDefault),
         codec::field<&UiPrefs::keep_screen_on>("keep_screen_on", codec::kDefault)}};
    return table;
  }
};

// The preferences arrive one level down, under "prefs", while get_ui_prefs answers the bare
// record.
struct UiPrefsArgs {
  UiPrefs prefs;
  static const codec::RecordTable<UiPrefsArgs>& codec_table() {
    static const codec::RecordTable<UiPrefsArgs> table{
        "UiPrefsArgs", {codec::field<&UiPrefsArgs::prefs, ArgumentRecord<UiPrefs>>("prefs")}};
    return table;
  }
};

// The page sees camelCase keys, but the rows are stored under the names in kNotificationSwitchKeys
// and by the storage setters. Renaming a key here therefore leaves stored values readable, whereas
// renaming a row name would lose them.
struct NotificationPrefs {
  bool notifications_enabled = true;
  bool notification_sounds_enabled = true;
  bool message_sound_enabled = true;
  bool invite_sound_enabled = true;
  bool call_ringtone_enabled = true;
  bool vibration_enabled = true;
  std::string notification_preview_mode = "private";
  static const codec::RecordTable<NotificationPrefs>& codec_table() {
    static const codec::RecordTable<NotificationPrefs> table{
        "NotificationPrefs",
        {codec::field<&NotificationPrefs::notifications_enabled>("notificationsEnabled"),
         codec::field<&NotificationPrefs::notification_sounds_enabled>("notificationSoundsEnabled"),
         codec::field<&NotificationPrefs::message_sound_enabled>("messageSoundEnabled"),
         codec::field<&NotificationPrefs::invite_sound_enabled>("inviteSoundEnabled"),
         codec::field<&NotificationPrefs::call_ringtone_enabled>("callRingtoneEnabled"),
         codec::field<&NotificationPrefs::vibration_enabled>("vibrationEnabled"),
         codec::field<&NotificationPrefs::notification_preview_mode>("notificationPreviewMode")}};
    return table;
  }
};

struct NotificationPrefsArgs {
  NotificationPrefs prefs;
  static const codec::RecordTable<NotificationPrefsArgs>& codec_table() {
    static const codec::RecordTable<NotificationPrefsArgs> table{
        "NotificationPrefsArgs",
        {codec::field<&NotificationPrefsArgs::prefs, ArgumentRecord<NotificationPrefs>>("prefs")}};
    return table;
  }
};

// The text is taken as it comes; set_ui_locale decides whether it names a known language.
struct LocaleArgs {
  std::string locale;
  static const codec::RecordTable<LocaleArgs>& codec_table() {
    static const codec::RecordTable<LocaleArgs> table{
        "LocaleArgs", {codec::field<&LocaleArgs::locale>("locale")}};
    return table;
  }
};

// The six notification switches in their stored order.
constexpr std::array<std::string_view, 5> kNotificationSwitchKeys = {
    "notifications_enabled", "notification_sounds_enabled", "message_sound_enabled",
    "invite_sound_enabled", "call_ringtone_enabled"};

// The stored form of the boolean rows written in this file by the preference setters. The
// file-logging and update-check flags are stored as "1" and "0" instead.
std::string_view bool_text(bool value) {
  return value ? "true" : "false";
}

// Asks for the active profile's location on each call, so a body works on the profile that is
// active when it runs. The session is not consulted here; a command that needs an unlocked profile
// has to check that itself.
core::Result<storage::PooledStore> open_active(CommandContext& context) {
  return context.stores().acquire(context.port().active_profile_location());
}

// A missing row gives `absent`, and the parser gets the same value as its fallback. A failed read
// is passed on as an error and is not mistaken for a missing row.
core::Result<bool> read_bool(storage::Storage& db, std::string_view key, bool absent) {
  HALVO_TRY_ASSIGN(auto value, db.get_app_meta(key));
  if (!value) {
    return absent;
  }
  return storage::parse_bool_setting(*value, absent);
}

// The first failing read ends the function with its error, so a partly filled record is never
// returned. Called through read_in_one_snapshot, which is what makes the values belong together.
core::Result<UiPrefs> read_ui_prefs(storage::Storage& db) {
  UiPrefs prefs;
  HALVO_TRY_ASSIGN(prefs.theme, storage::ui_theme(db));
  HALVO_TRY_ASSIGN(prefs.ui_font_scale, storage::ui_font_scale(db));
  HALVO_TRY_ASSIGN(prefs.chat_font_scale, storage::chat_font_scale(db));
  // The skin is normalised here, since its row is read raw: a missing row and an unknown id both
  // give "halvo".
  HALVO_TRY_ASSIGN(auto skin, db.get_app_meta("ui_skin"));
  prefs.skin = skin ? interface_skin_from_str(*skin) : std::string("halvo");
  HALVO_TRY_ASSIGN(prefs.video_autoplay_muted, read_bool(db, "video_autoplay_muted", true));
  HALVO_TRY_ASSIGN(prefs.keep_screen_on, storage::keep_screen_on(db));
  return prefs;
}

// Texts pass through a normaliser before they are stored, so a skin sent as " Coral " is written
// as "coral". If the chat_font_scale write fails, the theme and the interface font scale are
// already new while the skin and the rows after it are still old.
core::Result<void> write_ui_prefs(storage::Storage& db, const UiPrefs& prefs) {
  HALVO_TRY(db.set_app_meta("ui_theme", storage::ui_theme_from_str(prefs.theme)));
  HALVO_TRY(db.set_app_meta("ui_font_scale", storage::font_scale_from_str(prefs.ui_font_scale)));
  HALVO_TRY(
      db.set_app_meta("chat_font_scale", storage::font_scale_from_str(prefs.chat_font_scale)));
  HALVO_TRY(db.set_app_meta("ui_skin", interface_skin_from_str(prefs.skin)));
  HALVO_TRY(db.set_app_meta("video_autoplay_muted", bool_text(prefs.video_autoplay_muted)));
  return storage::set_keep_screen_on(db, prefs.keep_screen_on);
}

core::Result<NotificationPrefs> read_notification_prefs(storage::Storage& db) {
  NotificationPrefs prefs;
  // Entry i here belongs to key i of kNotificationSwitchKeys, and write_notification_prefs lists
  // its values in the same order. Changing the order in one of the three places alone would
  // silently store or show one switch under another's name.
  std::array<bool*, 5> switches = {&prefs.notifications_enabled, &prefs.notification_sounds_enabled,
                                   &prefs.message_sound_enabled, &prefs.invite_sound_enabled,
                                   &prefs.call_ringtone_enabled};
  for (std::size_t i = 0; i < switches.size(); ++i) {
    HALVO_TRY_ASSIGN(*switches[i], read_bool(db, kNotificationSwitchKeys[i], true));
  }
  // Vibration and the preview mode have storage functions of their own and so stay out of the
  // loop.
  HALVO_TRY_ASSIGN(prefs.vibration_enabled, storage::vibration_enabled(db));
  HALVO_TRY_ASSIGN(prefs.notification_preview_mode, db.get_notification_preview_mode());
  return prefs;
}

core::Result<void> write_notification_prefs(storage::Storage& db, const NotificationPrefs& prefs) {
  // The order must match kNotificationSwitchKeys, as in read_notification_prefs.
  const std::array<bool, 5> switches = {
      prefs.notifications_enabled, prefs.notification_sounds_enabled, prefs.message_sound_enabled,
      prefs.invite_sound_enabled, prefs.call_ringtone_enabled};
  for (std::size_t i = 0; i < switches.size(); ++i) {
    HALVO_TRY(db.set_app_meta(kNotificationSwitchKeys[i], bool_text(switches[i])));
  }
  HALVO_TRY(storage::set_vibration_enabled(db, prefs.vibration_enabled));
  // Written last: an error from here reaches the caller when the switches and vibration are
  // already stored.
  return db.set_notification_preview_mode(prefs.notification_preview_mode);
}

// Answers `result` written by `write`, or its error.
template <class T, class W>
void answer(shell::Responder& responder, const core::Result<T>& result, W&& write) {
  // The error branch has to return, because `*result` holds a value only on success and the
  // responder is to get one answer.
  if (!result) {
    reject_error(responder, result.error());
    return;
  }
  resolve_with(responder, [&](codec::JsonWriter& writer) { write(writer, *result); });
}

// A setter has nothing to report, so its success is answered with null.
void answer_void(shell::Responder& responder, const core::Result<void>& result) {
  if (!result) {
    reject_error(responder, result.error());
    return;
  }
  resolve_null(responder);
}

}  // namespace

std::string interface_skin_from_str(std::string_view text) {
  std::string word(core::trim_ascii(text));
  // Folds ASCII letters by hand, which keeps the result independent of the process locale. Other
  // bytes stay as they are and so match no skin: " Azure " gives "azure", "dark" falls through to
  // "halvo".
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (const auto skin : kInterfaceSkins) {
    if (word == skin) {
      return word;
    }
  }
  return "halvo";
}

void get_ui_prefs(CommandContext& context, const shell::InvokeRequest&,
                  shell::Responder& responder) {
  auto prefs = [&]() -> core::Result<UiPrefs> {
    HALVO_TRY_ASSIGN(auto db, open_active(context));
    // The lease was taken just above and has no transaction open, as read_in_one_snapshot
    // requires.
    return read_in_one_snapshot(db, read_ui_prefs);
  }();
  answer(responder, prefs,
         [](codec::JsonWriter& w, const UiPrefs& p) { codec::write_record_json(w, p); });
}

void set_ui_prefs(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder) {
  auto args = read_args<UiPrefsArgs>(request);
  // Argument errors are texts and go out through reject_text; errors of the store are AppErrors
  // and take reject_error inside answer_void.
  if (!args) {
    reject_text(responder, args.error());
    return;
  }
  answer_void(responder, [&]() -> core::Result<void> {
    HALVO_TRY_ASSIGN(auto db, open_active(context));
    return write_ui_prefs(db, args->prefs);
  }());
}

void get_ui_locale(CommandContext& context, const shell::InvokeRequest&,
                   shell::Responder& responder) {
  auto locale = [&]() -> core::Result<std::string> {
    HALVO_TRY_ASSIGN(auto db, open_active(context));
    // A single call, so it runs without the snapshot wrapper.
    return storage::ui_locale(db);
  }();
  answer(responder, locale,
         [](codec::JsonWriter& w, const std::string& text) { w.write_string(text); });
}

void set_ui_locale(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder) {
  auto args = read_args<LocaleArgs>(request);
  if (!args) {
    reject_text(responder, args.error());
    return;
  }
  answer_void(responder, [&]() -> core::Result<void> {
    // Checked before the language, so a locked profile answers ProfileLocked even for an unknown
    // one.
    if (!context.port().session()) {
      return core::fail(core::AppErrorKind::ProfileLocked);
    }
    // An unknown language is refused here, unlike an unknown skin, which becomes the default. The
    // row gets the text known_ui_locale returned, not the one the caller sent.
    const std::optional<std::string> locale = storage::known_ui_locale(args->locale);
    if (!locale) {
      return core::fail(core::AppError::internal("unknown interface language"));
    }
    HALVO_TRY_ASSIGN(auto db, open_active(context));
    return db->set_app_meta("ui_locale", *locale);
  }());
}

void get_notification_prefs(CommandContext& context, const shell::InvokeRequest&,
                            shell::Responder& responder) {
  auto prefs = [&]() -> core::Result<NotificationPrefs> {
    HALVO_TRY_ASSIGN(auto db, open_active(context));
    return read_in_one_snapshot(db, read_notification_prefs);
  }();
  answer(responder, prefs,
         [](codec::JsonWriter& w, const NotificationPrefs& p) { codec::write_record_json(w, p); });
}

void set_notification_prefs(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder) {
  auto args = read_args<NotificationPrefsArgs>(request);
  if (!args) {
    reject_text(responder, args.error());
    return;
  }
  answer_void(responder, [&]() -> core::Result<void> {
    HALVO_TRY_ASSIGN(auto db, open_active(context));
    return write_notification_prefs(db, args->prefs);
  }());
}

void get_file_logging_status(CommandContext&, const shell::InvokeRequest&,
                             shell::Responder& responder) {
  // Taken once, so the three fields written below come from the same status value.
  const core::FileLoggingStatus status = core::file_logging_status();
  resolve_with(responder, [&](codec::JsonWriter& w) {
    w.begin_object();
    w.key("enabled");
    w.write_bool(status.enabled);
    w.key("path");
    // The "path" key is present in either case, with null when the status has no path.
    if (status.path) {
      w.write_string(status.path->string());
    } else {
      w.write_null();
    }
    w.key("total_bytes");
    w.write_uint(status.total_bytes);
    w.end_object();
  });
}

void set_file_logging_enabled(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder) {
  auto args = read_args<EnabledArgs>(request);
  if (!args) {
    reject_text(responder, args.error());
    return;
  }
  answer_void(responder, [&]() -> core::Result<void> {
    HALVO_TRY_ASSIGN(auto db, open_active(context));
    // A failed write leaves the lambda here, before the running log is touched, and the caller
    // gets the error.
    HALVO_TRY(db->set_app_meta("file_logging_enabled", args->enabled ? "1" : "0"));
    core::apply_file_logging_enabled(args->enabled);
    return {};
  }());
}

void get_update_check_status(CommandContext& context, const shell::InvokeRequest&,
                             shell::Responder& responder) {
  auto status = [&]() -> core::Result<UpdateCheckStatus> {
    HALVO_TRY_ASSIGN(auto db, open_active(context));
    // Fetched before the snapshot begins, which leaves only the status call inside the read
    // transaction.
    const UpdateSource source = context.port().update_source();
    return read_in_one_snapshot(
        db, [&](storage::Storage& store) { return update_check_status(store, source); });
  }();
  answer(responder, status, [](codec::JsonWriter& w, const UpdateCheckStatus& s) {
    // The status is already JSON text, so it goes in raw; write_string would turn the object into
    // a quoted string.
    w.write_raw(update_check_status_json(s));
  });
}

void set_update_auto_check(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder) {
  auto args = read_args<EnabledArgs>(request);
  if (!args) {
    reject_text(responder, args.error());
    return;
  }
  auto status = [&]() -> core::Result<UpdateCheckStatus> {
    HALVO_TRY_ASSIGN(auto db, open_active(context));
    // The write has to come before the snapshot and outside it: read_in_one_snapshot begins its
    // own transaction and is meant for reads. If the status read then fails, the command answers
    // an error although the new flag is stored.
    HALVO_TRY(db->set_app_meta("update_auto_check", args->enabled ? "1" : "0"));
    const UpdateSource source = context.port().update_source();
    return read_in_one_snapshot(
        db, [&](storage::Storage& store) { return update_check_status(store, source); });
  }();
  answer(responder, status, [](codec::JsonWriter& w, const UpdateCheckStatus& s) {
    w.write_raw(update_check_status_json(s));
  });
}

}  // namespace halvo::api
