// The desktop integration commands: hiding to the tray when the window is closed (the active
// profile's `close_to_tray` row, on when absent or not a recognised boolean text) and start at
// login (the operating system's login entry, reached through the port; nothing of it is stored
// in the profile). Synchronous bodies; none needs an unlocked profile.
#pragma once

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

// {closeToTray, autostart}; `internal` "autostart status failed: ..." when the login entry
// cannot be read.
void get_desktop_integration_prefs(CommandContext& context, const shell::InvokeRequest& request,
                                   shell::Responder& responder);
void set_close_to_tray_enabled(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder);
// `internal` "autostart enable failed: ..." or "autostart disable failed: ..." when the login
// entry cannot be written or removed.
void set_autostart_enabled(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder);

}  // namespace halvo::api
