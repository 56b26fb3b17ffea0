// Desktop notifications against a notification server of our own on a private session bus: a
// click on a notification (the server reporting its default action) runs the click handler, and
// through "shell:notify" raises "actionPerformed" with the page's extra data written afresh.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libnotify/notify.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/plugins.h"

namespace halvo::shell {
namespace {

// GDBus checks incoming calls against this description, so a call to an undeclared method or with
// other argument types is refused before it reaches on_call. That is why on_call can unpack Notify
// without checking types. The eight "in" arguments of Notify have to stay in step with the format
// string used there.
constexpr const char* kServerXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// What the server was asked to show.
struct Shown {
  std::string summary;
  std::string body;
  // Flat list in which each action key is followed by its label, as in {"default", "Open"}; empty
  // when the notification offers nothing to click.
  std::vector<std::string> actions;
};

// A notification server on its own thread and main context. Like a user who clicks every
// notification that offers a default action, it reports that action invoked and the
// notification closed right after answering Notify.
class ClickingServer {
 public:
  // Blocks until the thread has reported whether the server could be set up, so a notification
  // sent after construction with ok() true finds the name owned and the object registered.
  explicit ClickingServer(std::string address) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address = std::move(address), &ready] { run(address, ready); });
    ok_ = started.get();
  }
  // A null loop_ means that setup failed and run() is already on its way out, so joining is
  // enough. Otherwise the loop has to be told to quit first, or join() would wait forever.
  ~ClickingServer() {
    if (loop_ != nullptr) {
      g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  ClickingServer(const ClickingServer&) = delete;
  ClickingServer& operator=(const ClickingServer&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  // Returns a copy, because the server thread may append to the list while the test is still
  // looking at it.
  std::vector<Shown> shown() {
    const std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Body of the server thread: connect, register the object, take the name, report through
  // `ready`, then serve until the destructor quits the loop. What is created here is also released
  // here, on the same thread.
  void run(const std::string& address, std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    // Must come before the object is registered: GDBus delivers method calls to the context that
    // is the thread default at registration. Without it the calls would go to the default main
    // context, which the test thread runs.
    g_main_context_push_thread_default(context);
    // Each step below runs only if the one before it succeeded, so at most one of them fills
    // `error`, and the message reported is that of the first failure.
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // A private connection, not the shared one that g_bus_get_sync hands out, so closing it at the
    // end does not touch a connection used by the client side in this same process.
    connection_ =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    GDBusNodeInfo* info =
        connection_ != nullptr ? g_dbus_node_info_new_for_xml(kServerXml, &error) : nullptr;
    vtable_.method_call = &ClickingServer::on_call;
    // The object is registered before the name is requested, so a client that sees the name owned
    // never finds it without its methods. `this` travels as user data and comes back as `data` in
    // on_call.
    bool registered =
        info != nullptr && g_dbus_connection_register_object(
                               connection_, "/org/freedesktop/Notifications", info->interfaces[0],
                               &vtable_, this, nullptr, &error) != 0;
    GVariant* owned = registered
                          ? g_dbus_connection_call_sync(
                                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "RequestName",
                                g_variant_new("(su)", "org.freedesktop.Notifications", 4U),
                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                          : nullptr;
    if (owned != nullptr) {
      g_variant_unref(owned);
      // The loop exists only when every step worked, so a null loop_ doubles as the sign of
      // failure for both `ready` and the destructor.
      loop_ = g_main_loop_new(context, FALSE);
    }
    if (error != nullptr) {
      ADD_FAILURE() << "notification server: " << error->message;
      g_clear_error(&error);
    }
    // Comes after loop_ is assigned, since the constructor returns on this value and the
    // destructor then reads loop_ from the other thread.
    ready.set_value(loop_ != nullptr);
    if (loop_ != nullptr) {
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    if (info != nullptr) {
      g_dbus_node_info_unref(info);
    }
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    // Undoes the push above on the thread that made it, before this thread's own reference to the
    // context is dropped.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Runs on the server thread, from its loop. Every branch answers the invocation, as a caller
  // would otherwise wait until its call times out.
  static void on_call(GDBusConnection* connection, const char* /*sender*/, const char* /*path*/,
                      const char* /*interface*/, const char* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ClickingServer*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      // Announcing "actions" tells clients that buttons and default clicks are supported; a client
      // may leave actions out for a server that does not list it.
      const char* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "clicking-server", "halvo-tests", "1", "1.2"));
    } else if (name == "Notify") {
      const char* summary = nullptr;
      const char* body = nullptr;
      GVariantIter* actions = nullptr;
      // Null pointers skip the values not needed here: the first three, and the last two. "&s"
      // lends strings owned by `parameters`, so they are copied into Shown, while "as" allocates
      // an iterator that has to be freed below.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body,
                    &actions, nullptr, nullptr);
      Shown shown{summary, body, {}};
      const char* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) {
        shown.actions.emplace_back(action);
      }
      g_variant_iter_free(actions);
      // Incremented before use, so the first notification gets id 1 and 0 is never handed out.
      // Only the server thread touches the counter, so it needs no lock.
      const guint32 id = ++self->next_id_;
      // Keys and labels alternate, so the front element is the first key: {"default", "Open"} is
      // clickable, an empty list is not.
      const bool clickable = !shown.actions.empty() && shown.actions.front() == "default";
      {
        // Recorded before the reply goes out, so a caller that has its id can already find the
        // notification in shown(). The lock is confined to this block and not held while talking
        // to the bus.
        const std::lock_guard lock(self->mutex_);
        self->shown_.push_back(std::move(shown));
      }
      // The reply has to precede the signals: the client learns the id from it and could not match
      // an ActionInvoked for an id it does not know yet. Messages sent on one connection keep
      // their order.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
      if (clickable) {
        g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
        // Reason 2: dismissed by the user.
        g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "NotificationClosed",
                                      g_variant_new("(uu)", id, 2U), nullptr);
      }
    } else {
      // Of the declared methods only CloseNotification gets here. It has no "out" argument, so a
      // null value, meaning an empty reply, is the right answer.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  bool ok_ = false;
  GDBusConnection* connection_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusInterfaceVTable vtable_{};
  guint32 next_id_ = 0;
  std::mutex mutex_;
  std::vector<Shown> shown_;
};

// Runs the default main context (where the click arrives) until `done` or 5 s have passed.
template <class Done>
bool run_default_context_until(Done done) {
  // The steady clock keeps the limit at 5 s even if the system time is changed meanwhile.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < end) {
    // A non-blocking iteration returns false when nothing was ready; the short sleep then keeps
    // the loop from spinning. A blocking one could overrun the limit when no event ever comes.
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Asked once more after the loop, so a condition met by the very last iteration still counts.
  return done();
}

// Always runs for the whole span, unlike the function above: it serves to show that something does
// not happen, for which there is no condition to wait on.
void drain_default_context(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// A shell that records the events it raises.
class RecordingShell final : public Shell {
 public:
  int run() override { return 0; }
  void exit(int) override {}
  // Keeps the events in the order raised, so a test can compare name and payload of the whole list
  // at once.
  void emit(std::string_view event, std::string payload) override {
    const std::lock_guard lock(mutex);
    events.emplace_back(event, std::move(payload));
  }
  void show_window() override {}
  void hide_window() override {}
  core::Result<void> write_clipboard_text(const std::string&) override { return {}; }
  void read_clipboard_text(Responder responder) override { responder.resolve(R"("")"); }
  void choose_file(bool, std::string, std::string, Responder responder) override {
    responder.resolve("null");
  }
  std::size_t count() {
    const std::lock_guard lock(mutex);
    return events.size();
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// Returns true only if the command was resolved before handle_shell_command returned, as `ok`
// starts out false and is read right after. The callback writes to that local, so the answer must
// not come later.
bool notify_call(Shell& shell, const std::string& args) {
  bool ok = false;
  InvokeRequest request{"shell:notify", args, "main", 0};
  Responder responder("shell:notify", [&ok](bool resolved, std::string) { ok = resolved; });
  EXPECT_TRUE(handle_shell_command(shell, request, responder));
  return ok;
}

// libnotify keeps its bus connection for the process, so the cases share one bus and one test.
TEST(NotificationClickTest, AClickRunsTheHandlerAndRaisesThePagesExtraData) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  // Starts a private bus daemon and points DBUS_SESSION_BUS_ADDRESS at it, so it must precede the
  // first use of libnotify; otherwise notifications would go to the desktop's own bus.
  g_test_dbus_up(bus);
  const char* address = g_test_dbus_get_bus_address(bus);
  if (address == nullptr) {
    g_test_dbus_stop(bus);
    g_object_unref(bus);
    GTEST_SKIP() << "no dbus-daemon to start a session bus";
  }
  {
    // The enclosing block makes the server leave the bus before the bus itself is taken down
    // below.
    ClickingServer server(address);
    ASSERT_TRUE(server.ok());

    int clicks = 0;
    ASSERT_TRUE(show_notification("Halvo", "New message", [&clicks] { ++clicks; }));
    EXPECT_TRUE(run_default_context_until([&clicks] { return clicks > 0; }));
    // A notification without a handler offers nothing to click.
    ASSERT_TRUE(show_notification("Halvo", "New contact request"));
    // The click count means something only once the server has handled the second notification. It
    // stays at 1 because that one carried no "default" action.
    run_default_context_until([&server] { return server.shown().size() >= 2; });
    EXPECT_EQ(clicks, 1);

    RecordingShell shell;
    struct Row {
      std::string args;
      std::vector<std::pair<std::string, std::string>> events;
    };
    const std::vector<Row> rows = {
        {R"({"title":"Halvo","body":"New message","extra":{ "kind" : "message", "chatId":"ch1"}})",
         {{"actionPerformed", R"({"kind":"message","chatId":"ch1"})"}}},
        // Whatever text the page wrote, the event carries JSON written by the shell.
        {R"({"title":"Halvo","body":"x","extra":{"chatId":"\u0022);alert(1);//"}})",
         {{"actionPerformed", R"({"chatId":"\");alert(1);//"})"}}},
        {R"({"title":"Halvo","body":"x","extra":"not an object"})", {}},
        {R"({"title":"Halvo","body":"x"})", {}},
    };
    for (const Row& row : rows) {
      shell.events.clear();
      // The server's list grows across rows, so progress is measured against its size before this
      // call.
      const std::size_t before = server.shown().size();
      ASSERT_TRUE(notify_call(shell, row.args)) << row.args;
      run_default_context_until(
          [&] { return server.shown().size() > before && shell.count() >= row.events.size(); });
      // Time for a click that should not come to arrive.
      drain_default_context(std::chrono::milliseconds(50));
      // Compares the whole list, so a second event from a single click would fail the row too.
      EXPECT_EQ(shell.events, row.events) << row.args;
    }

    // Entries 0 and 1 come from the two direct show_notification calls above, the rows having been
    // appended after them. The size is asserted first because a shorter list could not be indexed.
    const auto shown = server.shown();
    ASSERT_GE(shown.size(), 2U);
    EXPECT_EQ(shown[0].summary, "Halvo");
    EXPECT_EQ(shown[0].body, "New message");
    EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_TRUE(shown[1].actions.empty());
  }
  // libnotify lets go of its bus connection, so the bus can be taken down and waited for.
  notify_uninit();
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace halvo::shell
