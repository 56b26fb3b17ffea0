#include "api/commands/desktop_integration.h"

#include <string>

#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "core/try.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace halvo::api {

namespace {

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
  auto prefs = [&]() -> core::Result<Prefs> {
    Prefs out;
    HALVO_TRY_ASSIGN(auto stored, context.port().close_to_tray_setting());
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
    return db->set_app_meta("close_to_tray", args->enabled ? "true" : "false");
  }());
}

void set_autostart_enabled(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder) {
  auto args = args_or_reject<EnabledArgs>(request, responder);
  if (!args) {
    return;
  }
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

}  // namespace halvo::api
