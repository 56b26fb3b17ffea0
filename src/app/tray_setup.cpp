/*
 * Creates the tray item with its menu and later updates it from badge changes. Both paths look an
 * icon up by state and convert it to ARGB pixels. The callbacks keep references to the shell and
 * the quit flag, so both must outlive the tray.
 */
#include "app/tray_setup.h"

#include "app/data_dir.h"
#include "core/log.h"
#include "shell/tray_icons.h"

namespace halvo::app {

core::Result<std::unique_ptr<shell::StatusNotifierTray>> tray_setup(
    shell::Shell& shell, std::atomic<bool>& quit_requested) {
  shell::TrayConfig config;
  config.id = "halvo-main-tray";
  config.title = "Halvo";
  config.tooltip = "Halvo";
  config.items = {{"show", "Открыть Halvo"}, {"quit", "Выйти"}};
  // The first image is the offline state's, until the page reports its state.
  if (auto icon = shell::tray_icon_for_state(shell::kOfflineTrayState)) {
    config.icon_size = icon->width;
    config.icon_argb = shell::tray_image_argb(*icon);
  } else {
    // The size must match the image drawn on the next line.
    config.icon_size = 32;
    config.icon_argb = shell::default_tray_icon(32);
  }
  config.on_activate = [&shell] { shell.show_window(); };
  config.on_menu = [&shell, &quit_requested](const std::string& id) {
    if (id == "show") {
      shell.show_window();
    } else if (id == "quit") {
      // Set before exit(): the window's close rule reads this flag, and a close request would
      // otherwise hide to the tray.
      quit_requested.store(true);
      shell.exit(0);
    }
  };
  return shell::StatusNotifierTray::create(std::move(config));
}

void apply_desktop_badge(shell::StatusNotifierTray* tray, const api::DesktopBadge& badge) {
  static const core::Logger log("halvo::app::tray");
  // There is no tray when its creation failed or the page is served over loopback.
  if (tray == nullptr) {
    return;
  }
  tray->set_launcher_count(badge.taskbar_count, std::string(kAppIdentifier) + ".desktop");
  tray->set_tooltip(badge.tooltip);
  // A badge without a state still updates the count and tooltip; the icon shown before stays.
  if (!badge.tray_state) {
    return;
  }
  auto icon = shell::tray_icon_for_state(*badge.tray_state);
  if (!icon) {
    return;
  }
  // The alert value matters only for a marked badge, since otherwise no dot is drawn.
  shell::TrayImage shown =
      badge.marked ? shell::draw_badge_dot(std::move(*icon), badge.alert) : std::move(*icon);
  if (auto set = tray->set_icon(shell::tray_image_argb(shown), shown.width); !set) {
    core::log_debug(log, "set tray icon from state failed",
                    {{"err", set.error()}, {"state", *badge.tray_state}});
  }
}

}  // namespace halvo::app
