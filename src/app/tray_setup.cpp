#include "app/tray_setup.h"

namespace halvo::app {

core::Result<std::unique_ptr<shell::StatusNotifierTray>> tray_setup(
    shell::Shell& shell, std::atomic<bool>& quit_requested) {
  shell::TrayConfig config;
  config.id = "halvo-main-tray";
  config.title = "Halvo";
  config.tooltip = "Halvo";
  config.items = {{"show", "Открыть Halvo"}, {"quit", "Выйти"}};
  config.icon_size = 32;
  config.icon_argb = shell::default_tray_icon(32);
  config.on_activate = [&shell] { shell.show_window(); };
  config.on_menu = [&shell, &quit_requested](const std::string& id) {
    if (id == "show") {
      shell.show_window();
    } else if (id == "quit") {
      quit_requested.store(true);
      shell.exit(0);
    }
  };
  return shell::StatusNotifierTray::create(std::move(config));
}

}  // namespace halvo::app
