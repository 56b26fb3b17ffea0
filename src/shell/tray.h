// The tray item: a StatusNotifierItem with a com.canonical.dbusmenu menu, written directly over
// GDBus on the session bus. Activation (the primary click) runs on_activate; the menu opens on
// the secondary click, drawn by the tray host from the exported menu.
//
// Threads: create on the UI thread; every callback runs there (the default main context).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"

namespace halvo::shell {

struct TrayMenuItem {
  std::string id;     // e.g. "show"
  std::string label;  // shown by the host
};

struct TrayConfig {
  std::string id = "halvo-main-tray";
  std::string title = "Halvo";
  std::string tooltip = "Halvo";
  std::vector<TrayMenuItem> items;
  // ARGB32 pixels, row by row, of a square icon `icon_size` wide.
  std::vector<std::uint8_t> icon_argb;
  int icon_size = 0;
  std::function<void()> on_activate;
  std::function<void(const std::string& item_id)> on_menu;
};

class StatusNotifierTray {
 public:
  // Connects to the session bus, exports the item and its menu and registers with the
  // StatusNotifierWatcher (now, or whenever one appears). Fails without a session bus.
  [[nodiscard]] static core::Result<std::unique_ptr<StatusNotifierTray>> create(TrayConfig config);
  ~StatusNotifierTray();

  // True while a watcher reports a tray host, so a hidden window can be brought back.
  [[nodiscard]] bool host_available() const noexcept;
  // The bus name the item is exported under.
  [[nodiscard]] const std::string& bus_name() const noexcept;

  // A new image (ARGB32, square, `size` wide) or tooltip; the host is told by NewIcon or
  // NewToolTip and reads the properties again. An image of the wrong length is refused.
  [[nodiscard]] core::Result<void> set_icon(std::vector<std::uint8_t> argb, int size);
  void set_tooltip(std::string tooltip);
  // The taskbar badge of the desktop entry `desktop_entry` ("<id>.desktop"), the count docks and
  // panels read from the launcher-entry signal (com.canonical.Unity.LauncherEntry); none clears
  // it.
  void set_launcher_count(std::optional<std::int64_t> count, const std::string& desktop_entry);

  struct Impl;

 private:
  explicit StatusNotifierTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs `task` on the default main context (the UI thread's loop), from any thread.
void run_on_main_context(std::function<void()> task);

// A 32 x 32 ARGB32 icon: the brand's rounded square with a light centre mark.
[[nodiscard]] std::vector<std::uint8_t> default_tray_icon(int size = 32);

}  // namespace halvo::shell
