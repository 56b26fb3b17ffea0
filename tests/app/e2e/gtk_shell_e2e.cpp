// End-to-end checks of the GTK back end with the real embedded page, run under Xvfb with a
// private D-Bus session (see run_gtk_e2e.sh): the page boots under its content security policy,
// calls real commands and shows their answers; closing hides the window; the window's geometry
// survives a restart.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "app/app_commands.h"
#include "app/command_dispatch.h"
#include "app/tray_setup.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/window_state.h"
#include "window_steps.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// The tests pass different names, so window state saved by one cannot reach another.
fs::path fresh_dir(const std::string& name) {
  return app_test::fresh_folder("halvo-gtk-e2e-" + name);
}

// Polls `check` on the UI thread every 100 ms until it returns true; gives up after 30 s.
void poll_until(shell::GtkShell& shell, std::function<void(std::function<void(bool)>)> check) {
  struct State {
    shell::GtkShell* shell;
    std::function<void(std::function<void(bool)>)> check;
    int ticks = 0;
    bool busy = false;
    bool done = false;
  };
  // The timeout source owns this state: poll_until returns before the first tick, and the destroy
  // callback at the end deletes the state when the source is removed. The check captures the
  // test's locals by reference, so the test must call run() in the scope that holds them.
  auto* state = new State{&shell, std::move(check)};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<State*>(data);
        // Comes before any use of the shell. A test ends its loop in the same turn in which it
        // finishes, so the next tick may come only in a later main loop, when this shell no longer
        // exists.
        if (s->done) {
          return G_SOURCE_REMOVE;
        }
        // At 100 ms a tick, 300 ticks are allowed and the 301st gives up, about 30 seconds in.
        // Ending the shell's loop is needed as well as the failure, or run() would go on waiting
        // for a test that no longer polls.
        if (++s->ticks > 300) {
          ADD_FAILURE() << "timed out";
          s->shell->exit(2);
          return G_SOURCE_REMOVE;
        }
        if (!s->busy) {
          // Set before the call because a check may answer at once, which clears it again. While
          // it is set, further ticks only count, so script evaluations do not overlap. Each path
          // through a check must therefore call its callback: one that forgets it is never asked
          // again and runs into the timeout.
          s->busy = true;
          s->check([s](bool finished) {
            s->busy = false;
            s->done = s->done || finished;
          });
        }
        return G_SOURCE_CONTINUE;
      },
      state, [](gpointer data) { delete static_cast<State*>(data); });
}

// Joins a window shell to the program's command table: a call from the page is recorded in
// `calls`, then dispatched on the spot or on the pool. A test builds it, sets up its polling,
// calls run(), and reads the recorded calls afterwards.
struct Harness {
  // `show_at_setup` shows the window during start-up as the program's set-up does; without it
  // only the page's own request can show it.
  // `autostart` answers the page as for a start-at-login launch with close-to-tray on (never
  // stored), so the page leaves the window hidden.
  Harness(const fs::path& state_dir, bool show_at_setup, bool autostart = false) {
    app::AppCommandContext context;
    context.autostart_launch = autostart;
    context.read_close_to_tray = []() -> core::Result<std::optional<std::string>> {
      return std::optional<std::string>();
    };
    // Raises the flag first, so the default close rule already allows closing when the shell is
    // told to exit.
    context.quit = [this] {
      quit_requested = true;
      shell->exit(0);
    };
    // Built before the shell, whose command callback uses it as soon as the page calls. The quit
    // callback above reads `shell` only when it runs, so it may be written while that pointer is
    // still null.
    dispatcher =
        std::make_unique<app::CommandDispatcher>(app::app_commands(std::move(context)), pool);
    shell::ShellConfig config;
    config.state_dir = state_dir.string();
    config.commands = [this](shell::InvokeRequest& request, shell::Responder& responder) {
      // The lock is held through the dispatch, so Sync command bodies run one at a time, while
      // Async ones only start under it. A Sync body that came back into this callback on the same
      // thread would deadlock.
      std::lock_guard lock(calls_mutex);
      calls.push_back(request.command);
      return dispatcher->invoke_dispatch(request, responder);
    };
    // True lets the close end the program, false only hides the window. Without a close_rule from
    // the test, a close hides the window until quit_requested is set.
    config.on_close_requested = [this] { return close_rule ? close_rule() : quit_requested; };
    shell = app_test::create_window_shell(std::move(config), show_at_setup);
  }
  ~Harness() {
    // The shell goes first so that no new call can arrive, then the join waits for bodies still
    // running on the pool. Both must be over before the members they use are destroyed.
    shell.reset();
    pool.join();
  }

  boost::asio::thread_pool pool{2};
  std::unique_ptr<app::CommandDispatcher> dispatcher;
  std::unique_ptr<shell::GtkShell> shell;
  // Appended on the command threads, several at once while the page starts; read after run().
  std::mutex calls_mutex;
  std::vector<std::string> calls;
  bool quit_requested = false;
  std::function<bool()> close_rule;
};

// Gathers in one JSON text what the page shows and what its policy blocks. `version` stays null
// until the footer exists, which tells the poller that the page is not ready. An allowed inline
// script would run during appendChild, so __injected can be read straight after it; a refused eval
// throws, and the catch leaves evalRan false.
constexpr const char* kProbe = R"((() => {
  const root = document.documentElement;
  const script = document.createElement("script");
  script.textContent = "window.__injected = 1";
  document.head.appendChild(script);
  let evalRan = false;
  try { evalRan = eval("1 + 1") === 2; } catch (e) {}
  const inline = document.querySelector("style[nonce]");
  const footer = document.querySelector(".auth-version");
  return JSON.stringify({
    version: footer ? root.getAttribute("data-app-version") : null,
    shown: footer ? footer.textContent : "",
    theme: root.getAttribute("data-theme"),
    skin: root.getAttribute("data-skin"),
    uiBase: root.style.getPropertyValue("--ui-font-base"),
    inlineStyleApplied: Array.from(document.styleSheets).some((sheet) => sheet.ownerNode === inline),
    injected: window.__injected === 1,
    evalRan,
    origin: location.origin,
  });
})())";

TEST(GtkShellE2e, BootPageCallsRealCommandsUnderItsPolicyAndShowsTheWindow) {
  fs::path dir = fresh_dir("boot");
  Harness h(dir, false);
  ASSERT_TRUE(h.shell);
  EXPECT_FALSE(h.shell->window_visible());  // created hidden
  boost::json::object seen;
  bool visible = false;
  // Finishes only when the page has drawn its version and the window is visible. The set-up does
  // not show this window, so its appearance depends on the page asking for it.
  poll_until(*h.shell, [&](std::function<void(bool)> done) {
    // `done` is captured by value because the script's answer arrives after the check has
    // returned. The other captures belong to the test and outlive run().
    h.shell->evaluate_script(kProbe, [&, done](std::string text) {
      boost::system::error_code ec;
      boost::json::value value = boost::json::parse(text, ec);
      // Before the page has loaded the text may not parse, or the version may be null; both count
      // as not ready and lead to another poll.
      if (!ec && value.is_object() && value.as_object().at("version").is_string()) {
        seen = value.as_object();
        visible = h.shell->window_visible();
        if (visible) {
          h.shell->exit(0);
          done(true);
          return;
        }
      }
      done(false);
    });
  });
  // Nothing polled above happens before this call: the timer fires only while the shell's main
  // loop runs.
  EXPECT_EQ(h.shell->run(), 0);
  EXPECT_EQ(seen["version"].as_string(), "1.26.60");
  EXPECT_EQ(seen["shown"].as_string(), "Halvo v1.26.60");
  EXPECT_EQ(seen["theme"].as_string(), "light");
  EXPECT_EQ(seen["skin"].as_string(), "halvo");
  EXPECT_EQ(seen["uiBase"].as_string(), "14px");
  EXPECT_TRUE(seen["inlineStyleApplied"].as_bool()) << "the nonce-carrying inline style applies";
  EXPECT_FALSE(seen["injected"].as_bool()) << "an unhashed inline script must be refused";
  EXPECT_FALSE(seen["evalRan"].as_bool()) << "eval must be refused";
  EXPECT_EQ(seen["origin"].as_string(), "halvo://localhost");
  EXPECT_TRUE(visible);
  EXPECT_NE(std::find(h.calls.begin(), h.calls.end(), "get_version_info"), h.calls.end());
  EXPECT_NE(std::find(h.calls.begin(), h.calls.end(), "should_show_main_window_on_startup"),
            h.calls.end());
}

TEST(GtkShellE2e, EventsEmittedOnAnyThreadReachThePage) {
  fs::path dir = fresh_dir("events");
  Harness h(dir, true);
  ASSERT_TRUE(h.shell);
  int step = 0;
  std::string got;
  // First replaces the page's event entry point with a recorder that still forwards to the
  // original, then emits, then polls the record. The recorder must be in place before the emit, or
  // the event would pass unrecorded.
  poll_until(*h.shell, [&](std::function<void(bool)> done) {
    if (step == 0) {
      h.shell->evaluate_script(
          R"((() => {
            if (!document.documentElement.getAttribute("data-app-version")) return "";
            const original = window.__halvoEvent;
            window.__got = [];
            window.__halvoEvent = (name, payload) => {
              window.__got.push(name + ":" + JSON.stringify(payload));
              original(name, payload);
            };
            return "ready";
          })())",
          [&, done](std::string ready) {
            if (ready == "ready") {
              step = 1;
              // The event is emitted from a thread other than the UI thread. The immediate join
              // holds up this callback until emit returns, so an emit that waited for the UI
              // thread would hang the test here.
              std::thread([&h] {
                h.shell->emit("app-status", R"({"state":"ready","n":[1,2]})");
              }).join();
            }
            done(false);
          });
      return;
    }
    // The joined text is empty until the event arrives. It then reads name, colon and payload as
    // JSON, which also shows that the payload reached the page as an object and not as a string.
    h.shell->evaluate_script("(window.__got || []).join('|')", [&, done](std::string text) {
      if (!text.empty()) {
        got = text;
        h.shell->exit(0);
        done(true);
        return;
      }
      done(false);
    });
  });
  EXPECT_EQ(h.shell->run(), 0);
  EXPECT_EQ(got, R"(app-status:{"state":"ready","n":[1,2]})");
}

TEST(GtkShellE2e, NavigationAwayFromTheAppOriginIsRefused) {
  fs::path dir = fresh_dir("navigation");
  Harness h(dir, true);
  ASSERT_TRUE(h.shell);
  int step = 0;
  int checks = 0;
  std::string origin;
  // Leaves a marker on the page's window object and then tries to navigate. A newly loaded
  // document would have no marker, so the marker shows that the old one stayed, which the origin
  // alone could not.
  poll_until(*h.shell, [&](std::function<void(bool)> done) {
    if (step == 0) {
      h.shell->evaluate_script(
          R"((() => {
            if (!document.documentElement.getAttribute("data-app-version")) return "";
            window.__marker = "still here";
            location.href = "http://127.0.0.1:9/";
            return "sent";
          })())",
          [&, done](std::string sent) {
            if (sent == "sent") {
              step = 1;
            }
            done(false);
          });
      return;
    }
    // A refused navigation leaves the same document in place.
    h.shell->evaluate_script("location.origin + '|' + (window.__marker || '')",
                             [&, done](std::string text) {
                               origin = text;
                               // Looks five times, on separate ticks and so over roughly half a
                               // second, to give the navigation time to happen if it were allowed.
                               // A single look could come too early and pass for the wrong reason.
                               if (++checks >= 5) {
                                 h.shell->exit(0);
                                 done(true);
                                 return;
                               }
                               done(false);
                             });
  });
  EXPECT_EQ(h.shell->run(), 0);
  EXPECT_EQ(origin, "halvo://localhost|still here");
}

TEST(GtkShellE2e, CloseHidesToTrayAndGeometrySurvivesARestart) {
  fs::path dir = fresh_dir("state");
  {
    // Shown by the set-up only; the page is told not to show it, so nothing shows it again
    // after the close.
    Harness h(dir, true, true);
    ASSERT_TRUE(h.shell);
    int step = 0;
    poll_until(*h.shell, [&](std::function<void(bool)> done) {
      // Each case waits for the effect of the previous request before making its own, since a
      // window change may show only on a later tick. The steps are: visible, then resized to 1000
      // wide, then hidden by the close.
      switch (step) {
        case 0:
          if (h.shell->window_visible()) {
            h.shell->set_geometry({1000, 700, 40, 50, false});
            ++step;
          }
          break;
        case 1:
          // Closes only after the new width is reported, so the size expected on disk is in force
          // before the window hides.
          if (h.shell->geometry().width == 1000) {
            h.shell->request_close();
            ++step;
          }
          break;
        case 2:
          if (!h.shell->window_visible()) {
            // Still running with the window hidden; quit through the command path.
            h.shell->evaluate_script("window.__halvoQuit = true", [](std::string) {});
            // With the flag set, the close rule answers true, so the second request_close ends the
            // loop instead of hiding the window. No exit call is made here: run() returning 0
            // shows that the close did it.
            h.quit_requested = true;
            h.shell->request_close();
            done(true);
            return;
          }
          break;
      }
      done(false);
    });
    EXPECT_EQ(h.shell->run(), 0);
    EXPECT_EQ(step, 2);
  }
  // The first harness is destroyed at the end of its block, so this reads what was really written
  // to the folder. The second harness then starts from the same folder.
  auto saved = shell::load_window_state(dir, "main");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->width, 1000);
  EXPECT_EQ(saved->height, 700);
  EXPECT_FALSE(saved->maximized);

  Harness again(dir, false);
  ASSERT_TRUE(again.shell);
  EXPECT_FALSE(again.shell->window_visible()) << "visibility is never restored";
  bool checked = false;
  poll_until(*again.shell, [&](std::function<void(bool)> done) {
    // This start is not an autostart, so the page shows the window itself. The geometry is read
    // only after that, and `checked` proves that the comparison was reached.
    if (again.shell->window_visible()) {
      shell::WindowGeometry g = again.shell->geometry();
      EXPECT_EQ(g.width, 1000);
      EXPECT_EQ(g.height, 700);
      checked = true;
      again.shell->exit(0);
      done(true);
      return;
    }
    done(false);
  });
  EXPECT_EQ(again.shell->run(), 0);
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace halvo

namespace halvo {
namespace {

// A service of the test's own on a second connection to the session bus, as a desktop component
// runs it: it exports the first interface of `xml` at `path` with `vtable` (called with `self`)
// and owns the bus name `name`.
class FakeBusService {
 public:
  // The object owns its bus connection and is registered on the bus by address. A copy would close
  // and release the same connection twice.
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

 protected:
  // `self` is the derived object, passed on before its own members are constructed. The
  // constructor only stores the pointer; handlers use it later, from the main loop, when
  // construction is complete.
  FakeBusService(const char* xml, const char* path, const char* name,
                 const GDBusInterfaceVTable* vtable, gpointer self) {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // Opens a connection of its own from the bus address. g_bus_get_sync would return the
    // connection shared by the whole process, and the test would then not stand apart from the
    // shell as another bus client does.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    // Failures are reported with ADD_FAILURE and a return because gtest's ASSERT macros cannot be
    // used in a constructor. The members not yet set stay null, which the destructor checks for.
    if (bus_ == nullptr) {
      ADD_FAILURE() << (error != nullptr ? error->message : "no bus");
      g_clear_error(&error);
      return;
    }
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The object is registered before the name is requested, so a client that reacts to the name
    // finds the object already there. GDBus calls the handlers in the main context of the
    // registering thread, here the UI thread, so the fields they write need no lock.
    if (g_dbus_connection_register_object(bus_, path, info_->interfaces[0], vtable, self, nullptr,
                                          &error) == 0) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
      return;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
      return;
    }
    g_variant_unref(reply);
  }
  ~FakeBusService() {
    // Closing the connection also makes the bus release the name, so a later test can own it
    // again.
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (info_ != nullptr) {
      g_dbus_node_info_unref(info_);
    }
  }

  GDBusConnection* bus_ = nullptr;

 private:
  GDBusNodeInfo* info_ = nullptr;
};

// A StatusNotifierWatcher of the test's own: it records the item that registers and reports a
// host, as a desktop panel would.
class FakeWatcher : public FakeBusService {
  // Carries one call from its start to its reply. It lives on the heap because call() returns long
  // before the reply comes.
  struct Pending {
    std::function<void(GVariant*)> done;
    bool report_errors;
  };

 public:
  FakeWatcher()
      : FakeBusService(kXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", vtable(),
                       this) {}

  // Calls a method on the registered item, asynchronously (the item answers on this thread).
  // `report_errors` false for a call after which the item may leave before it answers.
  void call(const char* path, const char* interface, const char* method, GVariant* args,
            std::function<void(GVariant*)> done, bool report_errors = true) {
    // Ownership passes through the C callback as a raw pointer and is taken back there by a
    // unique_ptr, so the state is freed whether the call succeeds or fails.
    auto* cb = new Pending{std::move(done), report_errors};
    g_dbus_connection_call(
        bus_, item_sender.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> f(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply == nullptr) {
            if (f->report_errors) {
              ADD_FAILURE() << error->message;
            }
            g_error_free(error);
          }
          // Runs on failure too, with a null reply, so the caller learns that the call is over.
          // The reply is released right afterwards, so a callback must copy any string it wants to
          // keep.
          f->done(reply);
          if (reply != nullptr) {
            g_variant_unref(reply);
          }
        },
        cb);
  }

  // Both are empty until an item registers. The service is the text the item passed; the sender is
  // the connection name that the bus put on the message, and call() sends to that one.
  std::string item_service;
  std::string item_sender;

 private:
  static constexpr const char* kXml = R"XML(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
      </interface></node>)XML";
  // Static because the base class constructor needs the table before this object exists. The
  // handlers find the object through the user data pointer instead.
  static const GDBusInterfaceVTable* vtable() {
    static const GDBusInterfaceVTable table = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            // "&s" lends a pointer into the parameters, so the text is copied into the std::string
            // before the invocation is answered.
            g_variant_get(parameters, "(&s)", &service);
            self->item_service = service;
            self->item_sender = sender;
          }
          // Both methods are answered with an empty reply. An unanswered call would leave its
          // caller waiting until its timeout.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
           GError**, gpointer) -> GVariant* {
          // The value types must match the XML above: ProtocolVersion is an int32, and the other
          // property is a boolean. Its true value reports a host, which the test waits for through
          // host_available().
          if (std::string_view(property) == "ProtocolVersion") {
            return g_variant_new_int32(0);
          }
          return g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    return &table;
  }
};

TEST(GtkShellE2e, TrayRegistersActivationShowsCloseHidesAndQuitEndsWithZero) {
  FakeWatcher watcher;
  fs::path dir = fresh_dir("tray");
  // A start at login: only the tray item, until it is activated.
  Harness h(dir, false, true);
  ASSERT_TRUE(h.shell);
  // Declared before the tray, which is given a reference to it, so the flag outlives the tray.
  std::atomic<bool> quit{false};
  auto tray = app::tray_setup(*h.shell, quit);
  ASSERT_TRUE(tray) << tray.error().detail();
  // The program's close rule: hide while a tray host shows the item, else quit.
  h.close_rule = [&] { return quit.load() || !(*tray)->host_available(); };

  // Steps 0, 2, 4 and 5 act on a tick. Steps 1 and 3 have no case because a bus reply moves them
  // on, so ticks during them only report that the test is unfinished.
  int step = 0;
  std::string id;
  std::string tooltip;
  std::vector<std::string> labels;
  poll_until(*h.shell, [&](std::function<void(bool)> done) {
    switch (step) {
      case 0:
        if (!watcher.item_service.empty() && (*tray)->host_available()) {
          EXPECT_EQ(watcher.item_service, (*tray)->bus_name());
          step = 1;
          // The item answers on this same thread, so its reply can arrive only after this check
          // has returned to the main loop. Step 1 is set beforehand to keep the next tick from
          // asking again.
          watcher.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", "org.kde.StatusNotifierItem"), [&](GVariant* reply) {
                         GVariant* props = g_variant_get_child_value(reply, 0);
                         const gchar* text = nullptr;
                         // The looked-up text belongs to `props`, so it is copied into `id` before
                         // `props` is released below.
                         if (g_variant_lookup(props, "Id", "&s", &text)) {
                           id = text;
                         }
                         GVariant* tip = g_variant_lookup_value(props, "ToolTip", nullptr);
                         if (tip != nullptr) {
                           GVariant* title = g_variant_get_child_value(tip, 2);
                           tooltip = g_variant_get_string(title, nullptr);
                           g_variant_unref(title);
                           g_variant_unref(tip);
                         }
                         g_variant_unref(props);
                         step = 2;
                       });
        }
        break;
      case 2:
        step = 3;
        watcher.call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                     [&](GVariant* reply) {
                       GVariant* layout = g_variant_get_child_value(reply, 1);
                       GVariant* children = g_variant_get_child_value(layout, 2);
                       // The layout is the reply's second value and the menu items are the
                       // layout's third. Each item is wrapped in a variant, so it is unwrapped
                       // before its properties are read. An item without a label is passed over,
                       // and the three references taken in a turn are released in that turn.
                       for (gsize i = 0; i < g_variant_n_children(children); ++i) {
                         GVariant* boxed = g_variant_get_child_value(children, i);
                         GVariant* child = g_variant_get_variant(boxed);
                         GVariant* props = g_variant_get_child_value(child, 1);
                         const gchar* label = nullptr;
                         if (g_variant_lookup(props, "label", "&s", &label)) {
                           labels.emplace_back(label);
                         }
                         g_variant_unref(props);
                         g_variant_unref(child);
                         g_variant_unref(boxed);
                       }
                       g_variant_unref(children);
                       g_variant_unref(layout);
                       EXPECT_FALSE(h.shell->window_visible());
                       // The window was still hidden just before this, so it is the activation
                       // that shows it. Step 4 is set from the reply, and its case then waits for
                       // the window to become visible.
                       watcher.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                    g_variant_new("(ii)", 0, 0), [&](GVariant*) { step = 4; });
                     });
        break;
      case 4:
        if (h.shell->window_visible()) {
          // The tray host is available and quit is still false, so the close rule answers false
          // and the window only hides. Step 5 waits to see that.
          h.shell->request_close();
          step = 5;
        }
        break;
      case 5:
        if (!h.shell->window_visible()) {
          step = 6;
          // "quit" is the second menu item (id 2).
          watcher.call(
              "/MenuBar", "com.canonical.dbusmenu", "Event",
              g_variant_new("(is@vu)", 2, "clicked", g_variant_new_variant(g_variant_new_int32(0)),
                            0u),
              [](GVariant*) {}, false);
          // Stops the polling without calling exit, so run() can return only through the menu's
          // own quit. The call above does not report errors because the program may end before the
          // reply comes.
          done(true);
          return;
        }
        break;
    }
    done(false);
  });
  EXPECT_EQ(h.shell->run(), 0);
  EXPECT_EQ(step, 6);
  EXPECT_TRUE(quit.load());
  EXPECT_EQ(id, "halvo-main-tray");
  EXPECT_EQ(tooltip, "Halvo");
  EXPECT_EQ(labels, (std::vector<std::string>{"Открыть Halvo", "Выйти"}));
  tray->reset();
}

}  // namespace
}  // namespace halvo

namespace halvo {
namespace {

// A notification daemon of the test's own on a second session-bus connection.
class FakeNotifications : public FakeBusService {
 public:
  // Plays the desktop's notification service and keeps the summary and body of the latest
  // notification, so the test can compare them with what the page sent.
  FakeNotifications()
      : FakeBusService(kXml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                       vtable(), this) {}

  std::string summary;  // written on the UI thread (this connection's callbacks)
  std::string body;

 private:
  static constexpr const char* kXml = R"XML(<node>
      <interface name="org.freedesktop.Notifications">
        <method name="Notify">
          <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
          <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
          <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
          <arg type="u" direction="out"/>
        </method>
        <method name="GetCapabilities"><arg type="as" direction="out"/></method>
        <method name="GetServerInformation">
          <arg type="s" direction="out"/><arg type="s" direction="out"/>
          <arg type="s" direction="out"/><arg type="s" direction="out"/>
        </method>
        <method name="CloseNotification"><arg type="u" direction="in"/></method>
      </interface></node>)XML";
  static const GDBusInterfaceVTable* vtable() {
    static const GDBusInterfaceVTable table = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeNotifications*>(data);
          std::string_view name = method;
          if (name == "Notify") {
            const gchar* notified_summary = nullptr;
            const gchar* notified_body = nullptr;
            // Positions count from zero in the order of the XML arguments: after a string, a
            // number and another string, 3 is the summary and 4 the body. Both are borrowed and
            // are copied before the reply is sent.
            g_variant_get_child(parameters, 3, "&s", &notified_summary);
            g_variant_get_child(parameters, 4, "&s", &notified_body);
            self->summary = notified_summary;
            self->body = notified_body;
            // The replies follow the output types in the XML: Notify returns one uint32, while
            // CloseNotification, handled by the last branch, declares no output and gets an empty
            // reply.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
          } else if (name == "GetCapabilities") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@as)", g_variant_new_strv(nullptr, 0)));
          } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "fake", "t", "1", "1.2"));
          } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
        },
        nullptr,
        nullptr,
        {}};
    return &table;
  }
};

TEST(GtkShellE2e, PageReachesNotificationsAndClipboardThroughShellCommands) {
  // Created before the harness, so the service name is owned by the time the page sends its
  // notification.
  FakeNotifications daemon;
  fs::path dir = fresh_dir("plugins");
  Harness h(dir, true);
  ASSERT_TRUE(h.shell);
  int step = 0;
  std::string replies;
  std::string clipboard;
  poll_until(*h.shell, [&](std::function<void(bool)> done) {
    if (step == 0) {
      // Wait for the page itself (not the blank document before it) before calling from it.
      h.shell->evaluate_script("document.documentElement.getAttribute('data-app-version') || ''",
                               [&, done](std::string version) {
                                 if (version == "1.26.60" && step == 0) {
                                   step = 1;
                                   // The script's own value is just "started", because the
                                   // commands answer through promises. The async function
                                   // therefore leaves the joined replies in a window variable for
                                   // the next step to poll. It awaits each command in turn, so the
                                   // clipboard is written before it is read back; a thrown error
                                   // lands in the same variable and shows up in the comparison.
                                   h.shell->evaluate_script(R"((async () => {
              const send = (cmd, args) =>
                  window.webkit.messageHandlers.halvo.postMessage(JSON.stringify({ cmd, args }));
              const a = await send("shell:notify", { title: "New message", body: "Hello" });
              const b = await send("shell:clipboard_write_text", { text: "copied text" });
              const c = await send("shell:open_url", { url: "file:///etc/passwd" });
              const d = await send("shell:clipboard_read_text", {});
              window.__pluginReplies = [a, b, c, d].join("|");
            })().catch((e) => { window.__pluginReplies = "error: " + e; }); "started")",
                                                            [](std::string) {});
                                 }
                                 done(false);
                               });
      return;
    } else if (step == 1) {
      h.shell->evaluate_script("window.__pluginReplies || ''", [&, done](std::string text) {
        if (!text.empty()) {
          replies = text;
          step = 2;
          // Reads the clipboard through GTK as well, so the check does not rest on the page's own
          // read. The answer comes later through the main loop and is written into the test's
          // local; until it is non-empty, step 2 keeps polling.
          gtk_clipboard_request_text(
              gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
              [](GtkClipboard*, const gchar* value, gpointer data) {
                *static_cast<std::string*>(data) = value != nullptr ? value : "";
              },
              &clipboard);
        }
        done(false);
      });
      return;
    } else if (step == 2 && !clipboard.empty()) {
      h.shell->exit(0);
      done(true);
      return;
    }
    done(false);
  });
  EXPECT_EQ(h.shell->run(), 0);
  EXPECT_EQ(daemon.summary, "New message");
  EXPECT_EQ(daemon.body, "Hello");
  // The replies are JSON texts joined by "|". The third one shows that a refused file address
  // comes back as an ordinary answer with ok false, without stopping the command after it.
  EXPECT_EQ(replies, R"({"ok":true,"value":null}|{"ok":true,"value":null}|)"
                     R"({"ok":false,"error":"refusing to open this address"}|)"
                     R"({"ok":true,"value":"copied text"})");
  EXPECT_EQ(clipboard, "copied text");
}

}  // namespace
}  // namespace halvo

namespace halvo {
namespace {

// The open file dialog of the window, once it is on screen.
GtkFileChooser* find_file_dialog(GtkFileChooserAction action) {
  // The list must be freed by the caller, but the windows in it are only borrowed. The returned
  // chooser is therefore valid only while its dialog is open, and the result is null when no
  // dialog matches.
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    // Requires a visible dialog with the wanted action, so an open dialog that is on its way out
    // is not taken for the save dialog that follows it.
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)) &&
        gtk_file_chooser_get_action(GTK_FILE_CHOOSER(item->data)) == action) {
      found = GTK_FILE_CHOOSER(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

TEST(GtkShellE2e, FileDialogsAnswerThePathOrNullWhenCancelled) {
  fs::path dir = fresh_dir("dialogs");
  fs::path picked = dir / "picked.txt";
  { std::ofstream(picked) << "x"; }
  Harness h(dir, true);
  ASSERT_TRUE(h.shell);
  int step = 0;
  std::string answers;
  poll_until(*h.shell, [&](std::function<void(bool)> done) {
    if (step == 0) {
      // The page awaits the first dialog before asking for the second, so the two are never open
      // together. Both answers are stored as one text once the save dialog has been dealt with.
      h.shell->evaluate_script(
          R"((() => {
            if (!document.documentElement.getAttribute("data-app-version")) return "";
            const send = (cmd, args) =>
                window.webkit.messageHandlers.halvo.postMessage(JSON.stringify({ cmd, args }));
            (async () => {
              const a = await send("shell:dialog_open", { title: "Open a file" });
              const b = await send("shell:dialog_save", { title: "Save", suggestedName: "x.zip" });
              window.__dialogs = a + "|" + b;
            })();
            return "asked";
          })())",
          [&, done](std::string asked) {
            if (asked == "asked") {
              step = 1;
            }
            done(false);
          });
      return;
    }
    if (step == 1) {
      if (GtkFileChooser* chooser = find_file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN)) {
        // Selecting loads the folder first; accept once the selection is there.
        char* selected = gtk_file_chooser_get_filename(chooser);
        // The chooser applies a selection asynchronously, so the file name is set on one tick and
        // looked at again on a later one. Accepting before it matches could return no file or
        // another one. The comparison is reached only for a non-null name.
        if (selected != nullptr && picked == selected) {
          gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
          step = 2;
        } else {
          gtk_file_chooser_set_filename(chooser, picked.c_str());
        }
        g_free(selected);
      }
    } else if (step == 2) {
      if (GtkFileChooser* chooser = find_file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE)) {
        char* name = gtk_file_chooser_get_current_name(chooser);
        // Shows that the suggestedName sent by the page reached the dialog. The name is a copy
        // made by GTK, which is why it is freed.
        EXPECT_STREQ(name, "x.zip");
        g_free(name);
        // Cancelling is not an error: the expected answer has ok true and a null value, so the
        // page can tell it from a failed command.
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        step = 3;
      }
    } else if (step == 3) {
      // The answers appear only after the page's promises have settled, which can take some ticks
      // after the cancel, so an empty text means asking again.
      h.shell->evaluate_script("window.__dialogs || ''", [&, done](std::string text) {
        if (!text.empty()) {
          answers = text;
          h.shell->exit(0);
          done(true);
          return;
        }
        done(false);
      });
      return;
    }
    done(false);
  });
  EXPECT_EQ(h.shell->run(), 0);
  // The path is put into the expected JSON as it stands, so the comparison holds only for a
  // temporary folder whose path has no characters that JSON escapes.
  EXPECT_EQ(answers,
            R"({"ok":true,"value":")" + picked.string() + R"("}|{"ok":true,"value":null})");
}

}  // namespace
}  // namespace halvo
