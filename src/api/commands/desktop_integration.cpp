/*
 * Answers the page's requests about the tray, the taskbar badge, start at login and a few device
 * features. The close-to-tray choice and the background restriction flag are read from or written
 * to the profile, while autostart and the badge go through the port. desktop_badge_for works out
 * the whole badge from the page's values without touching the port, and set_desktop_badge_state
 * then passes it on. The commands for features a desktop lacks give a fixed answer, some after
 * reading their arguments, so that a malformed request is still rejected.
 */
#include "api/commands/desktop_integration.h"

#include <cstdint>
#include <optional>
#include <string>

#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "shell/tray_icons.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace halvo::api {

namespace {

const core::Logger kLog("halvo::api::desktop");

// {unreadCount, alert, trayState, tooltip} of set_desktop_badge_state.
struct BadgeArgs {
  std::int64_t unread_count = 0;
  bool alert = false;
  // Both texts are optional because the page may leave them out: desktop_badge_for then uses the
  // offline icon and the default tooltip.
  std::optional<std::string> tray_state;
  std::optional<std::string> tooltip;
  static const codec::RecordTable<BadgeArgs>& codec_table() {
    static const codec::RecordTable<BadgeArgs> table{
        "BadgeArgs",
        {codec::field<&BadgeArgs::unread_count>("unreadCount"),
         codec::field<&BadgeArgs::alert>("alert"),
         codec::field<&BadgeArgs::tray_state>("trayState"),
         codec::field<&BadgeArgs::tooltip>("tooltip")}};
    return table;
  }
};

struct KindArgs {
  std::string kind;
  static const codec::RecordTable<KindArgs>& codec_table() {
    static const codec::RecordTable<KindArgs> table{"KindArgs",
                                                    {codec::field<&KindArgs::kind>("kind")}};
    return table;
  }
};

struct LightArgs {
  bool light = false;
  static const codec::RecordTable<LightArgs>& codec_table() {
    static const codec::RecordTable<LightArgs> table{"LightArgs",
                                                     {codec::field<&LightArgs::light>("light")}};
    return table;
  }
};

// The facility's own text after the command's prefix, so that the page shows what failed.
core::AppError facility_error(std::string prefix, const core::AppError& error) {
  return core::AppError::internal(std::move(prefix) +
                                  (error.detail().empty() ? error.message() : error.detail()));
}

}  // namespace

void get_desktop_integration_prefs(CommandContext& context, const shell::InvokeRequest&,
                                   shell::Responder& responder) {
  struct Prefs {
    bool close_to_tray = true;
    bool autostart = false;
  };
  // Both settings are read before anything is written out, so a failure in either one makes the
  // whole command fail and the page never gets half an object.
  auto prefs = [&]() -> core::Result<Prefs> {
    Prefs out;
    HALVO_TRY_ASSIGN(auto stored, context.port().close_to_tray_setting());
    // Two cases lead to the default of true: no stored row, and a stored text that
    // parse_bool_setting does not recognise, for which the second argument is the fallback.
    out.close_to_tray = !stored || storage::parse_bool_setting(*stored, true);
    auto autostart = context.port().autostart_enabled();
    if (!autostart) {
      return core::fail(facility_error("autostart status failed: ", autostart.error()));
    }
    out.autostart = *autostart;
    return out;
  }();
  answer_value(responder, prefs, [](codec::JsonWriter& w, const Prefs& p) {
    w.begin_object();
    w.key("closeToTray");
    w.write_bool(p.close_to_tray);
    w.key("autostart");
    w.write_bool(p.autostart);
    w.end_object();
  });
}

void set_close_to_tray_enabled(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder) {
  auto args = args_or_reject<EnabledArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_void(responder, [&]() -> core::Result<void> {
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    // Written as the words "true" and "false", the text that get_desktop_integration_prefs later
    // passes through parse_bool_setting.
    return db->set_app_meta("close_to_tray", args->enabled ? "true" : "false");
  }());
}

void set_autostart_enabled(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder) {
  auto args = args_or_reject<EnabledArgs>(request, responder);
  if (!args) {
    return;
  }
  // Opens no profile store, as the login entry belongs to the operating system. The prefix names
  // the direction that failed, so the page can tell a failed enable from a failed disable.
  answer_void(responder, [&]() -> core::Result<void> {
    auto switched = context.port().set_autostart_enabled(args->enabled);
    if (!switched) {
      return core::fail(
          facility_error(args->enabled ? "autostart enable failed: " : "autostart disable failed: ",
                         switched.error()));
    }
    return {};
  }());
}

DesktopBadge desktop_badge_for(std::int64_t unread_count, bool alert,
                               const std::optional<std::string>& tray_state,
                               const std::optional<std::string>& tooltip) {
  DesktopBadge badge;
  if (unread_count >= 1) {
    // The type is spelled out for std::min because 999 is an int and the count is a 64-bit
    // integer, which template deduction would refuse. A count of 1500 becomes 999, and 5 with a
    // ringing call stays 5.
    badge.taskbar_count = std::min<std::int64_t>(unread_count, 999);
  } else if (alert) {
    // Reached only with nothing unread, so a call alone shows as 1. With neither, or with a
    // negative count, taskbar_count keeps its default.
    badge.taskbar_count = 1;
  }
  const std::string_view trimmed = tooltip ? core::trim_ascii(*tooltip) : std::string_view();
  // Copied into a string because `trimmed` is a view into the caller's tooltip. A missing tooltip
  // and one made of blanks both end up empty here and get the application's name.
  badge.tooltip = trimmed.empty() ? std::string("Halvo") : std::string(trimmed);
  // An absent state always yields an index, so an empty result can only come from a given text
  // that tray_state_index did not know. That is why the log line below may dereference tray_state.
  badge.tray_state =
      tray_state ? shell::tray_state_index(*tray_state) : std::optional(shell::kOfflineTrayState);
  if (!badge.tray_state) {
    core::log_debug(kLog, "invalid tray state ignored", {{"tray_state", *tray_state}});
  }
  badge.marked = unread_count >= 1 || alert;
  badge.alert = alert;
  return badge;
}

void set_desktop_badge_state(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder) {
  auto args = args_or_reject<BadgeArgs>(request, responder);
  if (!args) {
    return;
  }
  context.port().set_desktop_badge(
      desktop_badge_for(args->unread_count, args->alert, args->tray_state, args->tooltip));
  // The port call reports nothing back that is used here, so the answer is success as soon as the
  // badge has been handed over.
  answer_void(responder, core::Result<void>{});
}

void get_background_restriction_status(CommandContext& context, const shell::InvokeRequest&,
                                       shell::Responder& responder) {
  auto restricted = [&]() -> core::Result<bool> {
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    HALVO_TRY_ASSIGN(auto value, db->get_app_meta("background_restricted"));
    // The comparison is with the exact text "1": an absent row becomes an empty string and reads
    // as false, and so does a stored "true".
    return value.value_or(std::string()) == "1";
  }();
  answer_value(responder, restricted, [](codec::JsonWriter& w, bool b) { w.write_bool(b); });
}

void trigger_haptic(CommandContext&, const shell::InvokeRequest& request,
                    shell::Responder& responder) {
  // The record is read for its check alone and its value is dropped. A request whose `kind` cannot
  // be read is rejected and does not get the "unsupported" answer.
  if (args_or_reject<KindArgs>(request, responder)) {
    answer_value(responder, core::Result<std::string>("unsupported"),
                 [](codec::JsonWriter& w, const std::string& text) { w.write_string(text); });
  }
}

void request_system_microphone_access(CommandContext&, const shell::InvokeRequest&,
                                      shell::Responder& responder) {
  answer_value(responder, core::Result<std::string>("unsupported"),
               [](codec::JsonWriter& w, const std::string& text) { w.write_string(text); });
}

void set_privacy_shield_light(CommandContext&, const shell::InvokeRequest& request,
                              shell::Responder& responder) {
  if (args_or_reject<LightArgs>(request, responder)) {
    answer_void(responder, core::Result<void>{});
  }
}

}  // namespace halvo::api
