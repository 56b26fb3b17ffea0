// The tray badge under a private D-Bus session (run by dbus-run-session): the page's badge,
// applied to the program's tray item, is what a tray host reads from the item's IconPixmap and
// ToolTip properties and what a dock reads from the launcher-entry count; and the unread
// marker's geometry on the 32 x 32 icons.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/commands/desktop_integration.h"
#include "app/tray_setup.h"
#include "shell/tray.h"
#include "shell/tray_icons.h"

namespace halvo::app {
namespace {

TEST(TrayIcons, TheUnreadMarkerSitsInTheLowerRightWithItsBorder) {
  auto plain = shell::tray_icon_for_state(0);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->width, 32);
  auto pixel = [](const shell::TrayImage& image, int x, int y) {
    const auto* p = &image.rgba[static_cast<std::size_t>(y * image.width + x) * 4];
    return std::vector<std::uint8_t>(p, p + 4);
  };
  const shell::TrayImage lime = shell::draw_badge_dot(*plain, false);
  const shell::TrayImage amber = shell::draw_badge_dot(*plain, true);
  // R 6, border 2, margin 3: centre (23, 23); the border ring ends 8 from it.
  EXPECT_EQ(pixel(lime, 23, 23), (std::vector<std::uint8_t>{199, 241, 31, 255}));
  EXPECT_EQ(pixel(amber, 23, 23), (std::vector<std::uint8_t>{255, 176, 32, 255}));
  EXPECT_EQ(pixel(amber, 29, 23), (std::vector<std::uint8_t>{255, 176, 32, 255}));
  EXPECT_EQ(pixel(amber, 30, 23), (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(amber, 31, 23), (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(amber, 23, 14), pixel(*plain, 23, 14));
  EXPECT_EQ(pixel(amber, 2, 2), pixel(*plain, 2, 2));
  EXPECT_FALSE(shell::tray_icon_for_state(6).has_value());
  const shell::TrayImage empty = shell::draw_badge_dot({}, true);
  EXPECT_TRUE(empty.rgba.empty());
}

// Reads a property of the item from a connection of its own, iterating the default context
// (where the item answers) until the reply is in.
GVariant* item_property(GDBusConnection* bus, const std::string& name, const char* property) {
  GVariant* out = nullptr;
  bool done = false;
  struct Wait {
    GVariant** out;
    bool* done;
  } wait{&out, &done};
  g_dbus_connection_call(
      bus, name.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply != nullptr) {
          g_variant_get(reply, "(v)", w->out);
          g_variant_unref(reply);
        }
        *w->done = true;
      },
      &wait);
  while (!done) {
    g_main_context_iteration(nullptr, TRUE);
  }
  return out;
}

std::vector<std::uint8_t> first_pixmap(GVariant* pixmaps) {
  std::vector<std::uint8_t> bytes;
  if (pixmaps == nullptr || g_variant_n_children(pixmaps) == 0) {
    return bytes;
  }
  GVariant* first = g_variant_get_child_value(pixmaps, 0);
  GVariant* data = g_variant_get_child_value(first, 2);
  gsize n = 0;
  const auto* raw = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
  bytes.assign(raw, raw + n);
  g_variant_unref(data);
  g_variant_unref(first);
  return bytes;
}

std::string tooltip_text(GVariant* tooltip) {
  if (tooltip == nullptr) {
    return {};
  }
  GVariant* text = g_variant_get_child_value(tooltip, 2);
  std::string out = g_variant_get_string(text, nullptr);
  g_variant_unref(text);
  return out;
}

TEST(TrayBadge, ThePagesBadgeIsWhatTheTrayHostReads) {
  shell::TrayConfig config;
  config.icon_size = 32;
  config.icon_argb = shell::default_tray_icon(32);
  auto created = shell::StatusNotifierTray::create(std::move(config));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto& tray = **created;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(address, nullptr);
  GDBusConnection* reader = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  ASSERT_NE(reader, nullptr);

  // The taskbar counts the launcher-entry signal carried, in order; -1 for a hidden count.
  struct Counts {
    std::vector<std::int64_t> seen;
    std::string uri;
  } counts;
  const guint subscription = g_dbus_connection_signal_subscribe(
      reader, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        auto* c = static_cast<Counts*>(data);
        const gchar* uri = nullptr;
        GVariant* properties = nullptr;
        g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
        c->uri = uri;
        gint64 count = 0;
        gboolean visible = FALSE;
        g_variant_lookup(properties, "count", "x", &count);
        g_variant_lookup(properties, "count-visible", "b", &visible);
        c->seen.push_back(visible ? count : -1);
        g_variant_unref(properties);
      },
      &counts, nullptr);

  auto expected_icon = [](std::size_t state, bool marked, bool alert) {
    shell::TrayImage icon = *shell::tray_icon_for_state(state);
    return shell::tray_image_argb(marked ? shell::draw_badge_dot(std::move(icon), alert) : icon);
  };
  auto shown = [&] {
    GVariant* pixmaps = item_property(reader, tray.bus_name(), "IconPixmap");
    auto bytes = first_pixmap(pixmaps);
    if (pixmaps != nullptr) {
      g_variant_unref(pixmaps);
    }
    return bytes;
  };
  auto tip = [&] {
    GVariant* tooltip = item_property(reader, tray.bus_name(), "ToolTip");
    std::string text = tooltip_text(tooltip);
    if (tooltip != nullptr) {
      g_variant_unref(tooltip);
    }
    return text;
  };

  // Unread messages: the new-message icon with the lime marker.
  apply_desktop_badge(&tray, api::desktop_badge_for(3, false, "new_message", "Halvo - 3 unread"));
  EXPECT_EQ(shown(), expected_icon(1, true, false));
  EXPECT_EQ(tip(), "Halvo - 3 unread");
  // A ringing call: the amber call marker, whatever the count.
  apply_desktop_badge(&tray, api::desktop_badge_for(0, true, "new_message", "Halvo - call"));
  EXPECT_EQ(shown(), expected_icon(1, true, true));
  EXPECT_NE(shown(), expected_icon(1, true, false));
  // Read and quiet: the plain state icon.
  apply_desktop_badge(&tray, api::desktop_badge_for(0, false, "connected_secure", std::nullopt));
  EXPECT_EQ(shown(), expected_icon(0, false, false));
  EXPECT_EQ(tip(), "Halvo");
  // A state id the tray does not know leaves the icon and still sets the tooltip.
  apply_desktop_badge(&tray, api::desktop_badge_for(1, false, "Offline", "Halvo - 1 unread"));
  EXPECT_EQ(shown(), expected_icon(0, false, false));
  EXPECT_EQ(tip(), "Halvo - 1 unread");

  // The signals were sent before the properties were read back, so they are in.
  while (counts.seen.size() < 4 && g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(counts.seen, (std::vector<std::int64_t>{3, 1, -1, 1}));
  EXPECT_EQ(counts.uri, "application://app.halvo.messenger.desktop");
  g_dbus_connection_signal_unsubscribe(reader, subscription);
  g_dbus_connection_close_sync(reader, nullptr, nullptr);
  g_object_unref(reader);
}

}  // namespace
}  // namespace halvo::app
