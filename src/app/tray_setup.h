// The program's tray item "halvo-main-tray": "show" brings the main window back, "quit" sets the
// quit flag and exits with status 0, activation shows the window.
#pragma once

#include <atomic>
#include <memory>

#include "api/app_port.h"
#include "core/app_error.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace halvo::app {

// `shell` and `quit_requested` outlive the tray. UI thread only.
[[nodiscard]] core::Result<std::unique_ptr<shell::StatusNotifierTray>> tray_setup(
    shell::Shell& shell, std::atomic<bool>& quit_requested);

// Shows the badge on the taskbar entry (its count) and on the tray: tooltip, and the state's icon
// with the unread marker when asked for; a state of none leaves the icon. No tray: nothing. UI
// thread only.
void apply_desktop_badge(shell::StatusNotifierTray* tray, const api::DesktopBadge& badge);

}  // namespace halvo::app
