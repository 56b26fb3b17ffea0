// Settings and preference commands: the interface and notification preferences, the interface
// language, the file-logging switch and the automatic update check, all in the active
// profile's `app_meta` rows. Every body is synchronous and opens its own store connection;
// only set_ui_locale needs an unlocked profile, the others work while it is locked.
//
// Stored texts that are not recognised are never an error: they are normalised on write and on
// read. Writes of several keys are one upsert each, not one transaction: the first failing
// write ends the body and the keys written before it stay changed.
#pragma once

#include <string>
#include <string_view>

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

// The skin ids of the interface, trimmed and case-folded; anything else "halvo".
[[nodiscard]] std::string interface_skin_from_str(std::string_view text);

void get_ui_prefs(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder);
void set_ui_prefs(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder);
void get_ui_locale(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder);
// profile_locked while locked, and nothing is written.
void set_ui_locale(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder);
void get_notification_prefs(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder);
void set_notification_prefs(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder);
// Opens no store and never fails.
void get_file_logging_status(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
// Switches the running file log only once the stored flag is written.
void set_file_logging_enabled(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder);
void get_update_check_status(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
// Answers the status read after the write, so it carries the new auto_check_enabled.
void set_update_auto_check(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder);

}  // namespace halvo::api
