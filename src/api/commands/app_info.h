// Synchronous bodies that need no profile: the fixed version record, the start-up window
// question, the loopback media server and quit.
#pragma once

#include <string>

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

// The answer of get_version_info: seven members in a fixed order.
[[nodiscard]] std::string version_info_json();

void get_version_info(CommandContext& context, const shell::InvokeRequest& request,
                      shell::Responder& responder);
// True unless this is a start-at-login launch; then false when close_to_tray is absent, else
// the negation of its boolean reading (unreadable text counts as on).
void should_show_main_window_on_startup(CommandContext& context,
                                        const shell::InvokeRequest& request,
                                        shell::Responder& responder);
// {"port":N,"token":"..."} while the loopback media server runs, else null.
void get_media_server_info(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder);
// Answers null first, then asks the program to quit, so the page always gets its answer.
void quit_app(CommandContext& context, const shell::InvokeRequest& request,
              shell::Responder& responder);

// Asks the program to execute itself again with the same arguments (so on the same data folder)
// once it has torn down; the page's connection drops and it reconnects to the new program. Only
// a program that cannot restart answers, with the reason.
void restart_app(CommandContext& context, const shell::InvokeRequest& request,
                 shell::Responder& responder);

}  // namespace halvo::api
