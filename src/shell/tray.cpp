/*
 * Puts an icon with a menu in the desktop's tray over the session D-Bus. create() exports the item
 * and its menu, claims a bus name and watches for a StatusNotifierWatcher; when one appears, the
 * item registers with it and asks whether a host is there to draw it. The host reads properties
 * and the menu through the exported callbacks, and clicks come back through config.on_activate and
 * config.on_menu. Impl is the state they share: host is atomic, but config has no lock, so changes
 * to it belong on the thread whose main context serves the callbacks.
 */
#include "shell/tray.h"

#include <gio/gio.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>

namespace halvo::shell {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kLauncherPath = "/app/halvo/messenger/LauncherEntry";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description, so item_method sees only methods declared
// here, with arguments of these types. A property added here also needs a branch in item_property,
// or reading it ends in an error.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The signatures here must agree with the format strings in menu_method, which unpack the
// arguments and build the replies; GLib treats a mismatch as a programming error, not as a failure
// that can be handled.
constexpr const char* kMenuXml = R"XML(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})"/><arg type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)XML";

}  // namespace

// Holds everything the D-Bus callbacks need. They get its raw address as user data, so it lives on
// the heap and must stay at one address while anything is registered.
struct StatusNotifierTray::Impl {
  TrayConfig config;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  // In these four ids 0 means "not registered", which lets the destructor undo a set-up that
  // stopped half way.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint name_watch = 0;
  guint host_signal = 0;
  std::string bus_name;
  // Whether a tray host is known to be present. Written by the D-Bus callbacks and read by
  // host_available(), hence atomic.
  std::atomic<bool> host{false};

  // The session bus connection is shared within the process and can outlive this object, so
  // dropping the reference is not enough: the watch, the subscription and both exported objects
  // carry this address and are removed first. The node infos go last, after the objects that were
  // registered with them.
  ~Impl() {
    if (name_watch != 0) {
      g_bus_unwatch_name(name_watch);
    }
    if (bus != nullptr) {
      if (host_signal != 0) {
        g_dbus_connection_signal_unsubscribe(bus, host_signal);
      }
      if (item_registration != 0) {
        g_dbus_connection_unregister_object(bus, item_registration);
      }
      if (menu_registration != 0) {
        g_dbus_connection_unregister_object(bus, menu_registration);
      }
      g_object_unref(bus);
    }
    if (item_info != nullptr) {
      g_dbus_node_info_unref(item_info);
    }
    if (menu_info != nullptr) {
      g_dbus_node_info_unref(menu_info);
    }
  }

  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // Without an icon, or with a byte count that does not fit, the list stays empty. The count is
    // size * size * 4, so 24 pixels a side need 2304 bytes; the casts come before the
    // multiplication so that it is not done in int.
    if (config.icon_size > 0 &&
        config.icon_argb.size() == static_cast<std::size_t>(config.icon_size) *
                                       static_cast<std::size_t>(config.icon_size) * 4) {
      // The pixel data is copied into the variant, so a reply already built keeps its bytes when
      // set_icon replaces the vector. The "@ay" below takes over the new variant, so it needs no
      // unref here.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, config.icon_argb.data(),
                                                  config.icon_argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", config.icon_size, config.icon_size, bytes);
    }
    return g_variant_builder_end(&list);
  }

  // Returns a new floating value that the caller hands on to GDBus, or null for an unknown name,
  // which item_get turns into a D-Bus error.
  GVariant* item_property(const char* name) const {
    std::string_view p = name;
    if (p == "Category")
      return g_variant_new_string("ApplicationStatus");
    if (p == "Id")
      return g_variant_new_string(config.id.c_str());
    if (p == "Title")
      return g_variant_new_string(config.title.c_str());
    if (p == "Status")
      return g_variant_new_string("Active");
    if (p == "WindowId")
      return g_variant_new_int32(0);
    if (p == "IconName")
      return g_variant_new_string("");
    if (p == "IconPixmap")
      return pixmaps();
    if (p == "ToolTip") {
      // The "@" takes over the array from pixmaps(). The tooltip text goes into the third field,
      // which is the tooltip's title.
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(), config.tooltip.c_str(), "");
    }
    if (p == "ItemIsMenu")
      return g_variant_new_boolean(FALSE);
    if (p == "Menu")
      return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  // Menu item ids: 0 is the root, then 1.. in the order of config.items.
  GVariant* menu_item_properties(int id) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      // This property tells the host that the root has children to show as a menu.
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (id >= 1 && static_cast<std::size_t>(id) <= config.items.size()) {
      // Ids are one ahead of the vector index: with three items, id 3 reads items[2], while id 4
      // or a negative id has been turned away and gives an empty dictionary.
      const TrayMenuItem& item = config.items[static_cast<std::size_t>(id) - 1];
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  // Builds one node as (id, properties, children). The menu is one level deep: children are added
  // for the root only, so an item is a leaf at whatever depth.
  GVariant* layout(int id, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Depth 0 asks for the node alone, and 1 for the root with its items. A depth of -1 means no
    // limit; it falls to -2 for the items and so never meets the 0 that stops the listing.
    if (id == 0 && depth != 0) {
      for (std::size_t i = 0; i < config.items.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<int>(i) + 1, depth - 1));
      }
    }
    return g_variant_new("(i@a{sv}@av)", id, menu_item_properties(id),
                         g_variant_builder_end(&children));
  }

  void on_menu_event(int id, const char* event) {
    // Hosts also send events such as "hovered" or "opened", which are ignored here. Ids outside 1
    // to the number of items, the root among them, are dropped before they can index the vector.
    if (std::string_view(event) != "clicked" || id < 1 ||
        static_cast<std::size_t>(id) > config.items.size()) {
      return;
    }
    if (config.on_menu) {
      // The callback gets the id the application gave the item, not its number on the bus.
      config.on_menu(config.items[static_cast<std::size_t>(id) - 1].id);
    }
  }

  // Asynchronous, so a slow watcher does not block the main loop; the call gives up after 5000 ms.
  // The watcher gets the bus name alone and by convention looks for the item at
  // /StatusNotifierItem, which is why kItemPath has that value.
  void register_with_watcher() {
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, "org.kde.StatusNotifierWatcher",
        "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // A desktop without a tray is an ordinary case, so this is logged at debug level and
          // host stays as it was.
          if (reply == nullptr) {
            spdlog::debug("tray: no StatusNotifierWatcher: {}", error->message);
            g_error_free(error);
            return;
          }
          g_variant_unref(reply);
          // Registering says nothing about whether something draws the icon, so the host is asked
          // for next.
          static_cast<Impl*>(data)->refresh_host();
        },
        this);
  }

  // Asks the watcher afresh and stores the answer in host. It runs after registration and whenever
  // a host comes or goes.
  void refresh_host() {
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          // A failed call, a timeout or a value of another type all count as no host.
          bool registered = false;
          if (reply != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            // g_variant_get_boolean must only be given a boolean, so the type is tested first; the
            // variant inside the reply may hold anything.
            registered =
                g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
          }
          static_cast<Impl*>(data)->host.store(registered);
        },
        this);
  }
};

namespace {

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<StatusNotifierTray::Impl*>(data);
  std::string_view name = method;
  // None of the item's methods returns a value, so one empty reply serves them all. ContextMenu,
  // SecondaryActivate and Scroll end with it; Activate goes on to the application's callback.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate" && impl->config.on_activate) {
    impl->config.on_activate();
  }
}

GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                   const gchar* property, GError** error, gpointer data) {
  GVariant* value = static_cast<StatusNotifierTray::Impl*>(data)->item_property(property);
  // GDBus expects the error to be set when a getter returns null.
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  }
  return value;
}

// Each branch must answer the invocation exactly once, whether with a value or an error; a branch
// without an answer would leave the host waiting until its call times out.
void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<StatusNotifierTray::Impl*>(data);
  std::string_view name = method;
  if (name == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = -1;
    // The null skips the list of wanted property names, so every property of each node is
    // returned.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", 1u, impl->layout(parent, depth)));
  } else if (name == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai@as)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      // Unknown ids are not left out: they come back with an empty dictionary, as
      // menu_item_properties gives them.
      g_variant_builder_add(&out, "(i@a{sv})", id, impl->menu_item_properties(id));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* prop = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &prop);
    GVariant* props = impl->menu_item_properties(id);
    GVariant* value = g_variant_lookup_value(props, prop, nullptr);
    // props is still floating here, so it is sunk and then released. The value looked up has a
    // reference of its own and survives this.
    g_variant_unref(g_variant_ref_sink(props));
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s", prop);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&s@vu)", &id, &event, nullptr, nullptr);
    // event points into the call's parameters, and replying gives up the invocation that keeps
    // them alive, so the text is copied first.
    std::string copy = event;
    // The reply goes out before the callback runs, so the host does not wait for whatever the
    // application does on a click.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    impl->on_menu_event(id, copy.c_str());
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    // The events are collected first and run after the reply, in the order they came, for the same
    // reason as in "Event". The names are copied because the iterator's strings do not outlast the
    // parameters.
    std::vector<std::pair<int, std::string>> queued;
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* payload = nullptr;
    guint32 stamp = 0;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &payload, &stamp)) {
      queued.emplace_back(id, event);
      // The "v" in the format hands out a new reference for each event, even though the payload is
      // not used.
      g_variant_unref(payload);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    for (const auto& [item, name_text] : queued) {
      impl->on_menu_event(item, name_text.c_str());
    }
  } else if (name == "AboutToShow") {
    // False tells the host that the layout it has is still current, which holds because the items
    // are fixed.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method %s", method);
  }
}

GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                   const gchar* property, GError** error, gpointer) {
  std::string_view p = property;
  if (p == "Version")
    return g_variant_new_uint32(3);
  if (p == "TextDirection")
    return g_variant_new_string("ltr");
  if (p == "Status")
    return g_variant_new_string("normal");
  if (p == "IconThemePath")
    return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// The third slot would be the property setter; it is null because both interfaces declare
// read-only properties.
const GDBusInterfaceVTable kItemVtable = {item_method, item_get, nullptr, {}};
const GDBusInterfaceVTable kMenuVtable = {menu_method, menu_get, nullptr, {}};

}  // namespace

// The order matters: the objects are exported before the name is claimed, and the name is set
// before the watch starts, because the watch leads to register_with_watcher, which sends it. Each
// early return destroys impl, whose destructor takes back what was set up so far. The callbacks
// arrive on the calling thread's default main context, so that context must be running for the
// tray to appear.
core::Result<std::unique_ptr<StatusNotifierTray>> StatusNotifierTray::create(TrayConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  GError* error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (impl->bus == nullptr) {
    std::string text = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return core::fail(core::AppError::internal("tray: " + text));
  }
  impl->item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  impl->menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  impl->item_registration =
      g_dbus_connection_register_object(impl->bus, kItemPath, impl->item_info->interfaces[0],
                                        &kItemVtable, impl.get(), nullptr, &error);
  if (impl->item_registration != 0) {
    impl->menu_registration =
        g_dbus_connection_register_object(impl->bus, kMenuPath, impl->menu_info->interfaces[0],
                                          &kMenuVtable, impl.get(), nullptr, &error);
  }
  // The menu is tried only after the item succeeded, so a zero here covers a failure of either,
  // and error holds the one that happened.
  if (impl->menu_registration == 0) {
    std::string text = error != nullptr ? error->message : "cannot export the tray item";
    g_clear_error(&error);
    return core::fail(core::AppError::internal("tray: " + text));
  }
  // The counter keeps names apart when a process makes more than one tray: process 4321 gets
  // "org.kde.StatusNotifierItem-4321-1", then "-2".
  static std::atomic<int> counter{0};
  impl->bus_name =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  GVariant* reply = g_dbus_connection_call_sync(
      impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", impl->bus_name.c_str(), 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::string text = error != nullptr ? error->message : "cannot own the item name";
    g_clear_error(&error);
    return core::fail(core::AppError::internal("tray: " + text));
  }
  g_variant_unref(reply);
  // The address stays valid when impl is moved into the tray at the end, since moving a unique_ptr
  // does not move the object. The watch reports the present state first, so a watcher that is
  // already running needs no separate call.
  Impl* raw = impl.get();
  // Register whenever a watcher is (or becomes) present; forget the host when it goes.
  raw->name_watch = g_bus_watch_name_on_connection(
      raw->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->host.store(false);
      },
      raw, nullptr);
  // The subscription takes every signal of the watcher's interface, and the handler picks two. It
  // reads the property again and does not set host from the signal, because one host leaving does
  // not mean that none remains.
  raw->host_signal = g_dbus_connection_signal_subscribe(
      raw->bus, kWatcherName, "org.kde.StatusNotifierWatcher", nullptr, kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
         gpointer data) {
        std::string_view name = signal;
        if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
          static_cast<Impl*>(data)->refresh_host();
        }
      },
      raw, nullptr);
  return std::unique_ptr<StatusNotifierTray>(new StatusNotifierTray(std::move(impl)));
}

StatusNotifierTray::StatusNotifierTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, because the unique_ptr needs its full type to delete it.
StatusNotifierTray::~StatusNotifierTray() = default;

bool StatusNotifierTray::host_available() const noexcept {
  // False right after create(), since the answer comes through the main loop; a caller that asks
  // too early sees no host even where there is one.
  return impl_->host.load();
}

const std::string& StatusNotifierTray::bus_name() const noexcept {
  return impl_->bus_name;
}

core::Result<void> StatusNotifierTray::set_icon(std::vector<std::uint8_t> argb, int size) {
  // Checked before anything is stored, so a refused image leaves the old icon in place. A side of
  // 22 pixels needs exactly 22 * 22 * 4 = 1936 bytes.
  if (size <= 0 ||
      argb.size() != static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4) {
    return core::fail(core::AppError::internal("tray: the icon is not a square ARGB32 image"));
  }
  impl_->config.icon_argb = std::move(argb);
  impl_->config.icon_size = size;
  // The signal carries no image: the host answers it by reading IconPixmap again, so the new
  // pixels must be in config before it is sent.
  g_dbus_connection_emit_signal(impl_->bus, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                "NewIcon", nullptr, nullptr);
  return {};
}

void StatusNotifierTray::set_tooltip(std::string tooltip) {
  // Stored first for the same reason as the icon: the host reads ToolTip again after the signal.
  impl_->config.tooltip = std::move(tooltip);
  g_dbus_connection_emit_signal(impl_->bus, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                "NewToolTip", nullptr, nullptr);
}

void StatusNotifierTray::set_launcher_count(std::optional<std::int64_t> count,
                                            const std::string& desktop_entry) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // No count sends 0 with "count-visible" false, which hides the badge, whereas a count of 0 is
  // sent as a visible 0.
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible",
                        g_variant_new_boolean(count.has_value()));
  const std::string uri = "application://" + desktop_entry;
  // A broadcast from a path where no object is exported, which D-Bus allows for signals.
  // g_variant_new takes the builder's address for the "a{sv}" part and ends the builder itself.
  g_dbus_connection_emit_signal(impl_->bus, nullptr, kLauncherPath,
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", uri.c_str(), &properties), nullptr);
}

void run_on_main_context(std::function<void()> task) {
  // The task may run after this function has returned, so it moves to the heap; the destroy
  // callback below deletes it once it has run.
  auto* owned = new std::function<void()>(std::move(task));
  // The null context is the default one. When the calling thread already owns it, GLib runs the
  // task at once, before this returns; otherwise it is queued for the thread that runs the
  // context.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes the task run once; G_SOURCE_CONTINUE would repeat it on every turn of the loop.
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Draws a rounded square with a smaller square mark in the middle, as size * size * 4 bytes, the
// length set_icon asks for. A size of 0 gives an empty vector.
std::vector<std::uint8_t> default_tray_icon(int size) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) *
                                   4);
  int radius = size / 4;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Outside the rounded corners stays transparent.
      int cx = x < radius ? radius - x : (x >= size - radius ? x - (size - radius - 1) : 0);
      // cx and cy are the distances into a corner zone and 0 between the zones. With size 16 the
      // radius is 4: column 0 gives 4, column 3 gives 1, columns 4 to 11 give 0, column 12 gives 1
      // and column 15 gives 4, so both sides match.
      int cy = y < radius ? radius - y : (y >= size - radius ? y - (size - radius - 1) : 0);
      // For size 16, pixel (0,0) has 16 + 16 = 32, more than 16, and is cut off, while (0,8) has
      // 16 + 0 and stays, so the straight edges reach the border.
      bool inside = cx * cx + cy * cy <= radius * radius;
      // The middle third in both directions, with the end left out: size 16 marks columns and rows
      // 5 to 9.
      bool mark = x >= size / 3 && x < size * 2 / 3 && y >= size / 3 && y < size * 2 / 3;
      // Rows follow one another without padding, four bytes a pixel: for size 16, x 3 and y 2
      // start at (2 * 16 + 3) * 4 = 140.
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                                 static_cast<std::size_t>(x)) *
                                4];
      // ARGB in network byte order.
      p[0] = inside ? 0xFF : 0x00;
      p[1] = inside ? (mark ? 0xC7 : 0x05) : 0;
      p[2] = inside ? (mark ? 0xF1 : 0x68) : 0;
      p[3] = inside ? (mark ? 0x1F : 0x4B) : 0;
    }
  }
  return pixels;
}

}  // namespace halvo::shell
