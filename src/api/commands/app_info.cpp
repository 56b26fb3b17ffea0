/*
 * Answers program-level commands straight from the context's port, with no profile lock check and
 * no store opened here. Each command settles its responder itself, except a successful restart,
 * which leaves it unanswered.
 */
#include "api/commands/app_info.h"

#include "api/registry/answer.h"
#include "api/views/profile_views.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace halvo::api {

std::string version_info_json() {
  // The members are fixed for the program's run: written once.
  static const std::string text = [] {
    std::string out;
    codec::JsonWriter writer(out);
    writer.begin_object();
    write_version_members(writer);
    writer.end_object();
    return out;
  }();
  // Returns a copy, so a caller may alter its string without touching the shared one.
  return text;
}

void get_version_info(CommandContext&, const shell::InvokeRequest&, shell::Responder& responder) {
  responder.resolve(version_info_json());
}

void should_show_main_window_on_startup(CommandContext& context, const shell::InvokeRequest&,
                                        shell::Responder& responder) {
  // The setting matters only for an autostart launch, so an ordinary start shows the window even
  // if the setting could not be read.
  if (!context.port().autostart_launch()) {
    responder.resolve("true");
    return;
  }
  auto stored = context.port().close_to_tray_setting();
  if (!stored) {
    reject_error(responder, stored.error());
    return;
  }
  // Two layers are unwrapped: the read result, then the optional inside it. A stored value that
  // parses as false gives "true"; an absent one gives "false".
  bool show = stored->has_value() && !storage::parse_bool_setting(**stored, true);
  responder.resolve(show ? "true" : "false");
}

void get_media_server_info(CommandContext& context, const shell::InvokeRequest&,
                           shell::Responder& responder) {
  auto server = context.port().media_server();
  if (!server) {
    resolve_null(responder);
    return;
  }
  // The lambda captures by reference, so it must run before server goes out of scope.
  resolve_with(responder, [&](codec::JsonWriter& writer) {
    writer.begin_object();
    writer.key("port");
    writer.write_uint(server->first);
    writer.key("token");
    writer.write_string(server->second);
    writer.end_object();
  });
}

void quit_app(CommandContext& context, const shell::InvokeRequest&, shell::Responder& responder) {
  // Must come before quit(), or the page could lose its answer.
  resolve_null(responder);
  context.port().quit();
}

void restart_app(CommandContext& context, const shell::InvokeRequest&,
                 shell::Responder& responder) {
  // On success the program is already on its way out and the page reconnects to the new one.
  if (auto restarting = context.port().restart(); !restarting) {
    reject_error(responder, restarting.error());
  }
}

}  // namespace halvo::api
