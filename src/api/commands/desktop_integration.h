// The desktop integration commands: hiding to the tray when the window is closed (the active
// profile's `close_to_tray` row, on when absent or not a recognised boolean text) and start at
// login (the operating system's login entry, reached through the port; nothing of it is stored
// in the profile). Synchronous bodies; none needs an unlocked profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/app_port.h"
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

// The badge as the page asks for it: the taskbar count (up to 999; 1 for a ringing call alone;
// none otherwise), the trimmed tooltip ("Halvo" when blank), the tray state's icon (null is
// "offline"; an id outside the six leaves the icon as it is, logged) and the unread marker
// whenever something is unread or a call rings.
[[nodiscard]] DesktopBadge desktop_badge_for(std::int64_t unread_count, bool alert,
                                             const std::optional<std::string>& tray_state,
                                             const std::optional<std::string>& tooltip);
// Hands the badge to the tray and the taskbar; never fails once its arguments read.
void set_desktop_badge_state(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
// A desktop is never restricted in the background: true only for a stored "1".
void get_background_restriction_status(CommandContext& context, const shell::InvokeRequest& request,
                                       shell::Responder& responder);
// A desktop has no haptics: answers "unsupported" for any `kind` text.
void trigger_haptic(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder);
// The desktop has no system-wide microphone permission to ask for: answers "unsupported", and
// the page then asks the webview for the microphone itself.
void request_system_microphone_access(CommandContext& context, const shell::InvokeRequest& request,
                                      shell::Responder& responder);
// A desktop has no privacy-shield light: reads `light` and answers null.
void set_privacy_shield_light(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder);

}  // namespace halvo::api
