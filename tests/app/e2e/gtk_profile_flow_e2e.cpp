// The profile screens in the GTK window with the real embedded page and the real commands over a
// fresh data folder: create a profile, reach the main layout, lock, refuse a wrong password with
// the catalogue's text, unlock. Screenshots of the window go to HALVO_UI_ARTEFACTS (when set).
// The profile's node is a stand-in that only waits for its shutdown, so nothing leaves the host.
#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_commands.h"
#include "app/app_state.h"
#include "app/command_dispatch.h"
#include "app/embedded_assets.h"
#include "app/profile_startup.h"
#include "idle_nodes.h"
#include "shell/gtk/gtk_shell.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

using app_test::IdleNodes;

// Saves what the X server shows (the window is the only thing on the screen).
void save_screen(const std::string& name) {
  const char* folder = std::getenv("HALVO_UI_ARTEFACTS");
  if (folder == nullptr || *folder == '\0') {
    return;
  }
  fs::create_directories(folder);
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  std::string path = (fs::path(folder) / (name + ".png")).string();
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) << path;
  if (error != nullptr) {
    g_error_free(error);
  }
  g_object_unref(shot);
}

// One step: a script answering "ok" when its screen is there (it may act on it then), and what
// to do after it answered.
struct Step {
  const char* name;
  const char* script;
  std::function<void()> after;
};

// Sets an input's value the way typing does, so that React sees it.
constexpr const char* kFill = R"(const fill = (selector, value) => {
  const input = document.querySelector(selector);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
};
const submit = () => document.querySelector("form.auth-form").requestSubmit();
// "ok" once `ready` has held on three polls in a row (300 ms) with no splash on the page, so a
// screenshot shows the painted screen and not a splash shown again in between.
const steady = (ready) => {
  const held = ready && !document.getElementById("boot-splash");
  window.__steadyPolls = held ? (window.__steadyPolls || 0) + 1 : 0;
  if (window.__steadyPolls < 3) return "";
  window.__steadyPolls = 0;
  return "ok";
};
)";

TEST(GtkProfileFlowE2e, CreateLockWrongPasswordAndUnlockInTheWindow) {
  fs::path base = fs::temp_directory_path() / "halvo-gtk-profile-flow";
  fs::remove_all(base);
  fs::create_directories(base);
  IdleNodes nodes;
  auto state = std::make_shared<app::AppState>(
      base, app::resolve_active_location(base),
      app::AppState::Options{nodes.starter(), {}, std::chrono::seconds(5)});
  boost::asio::thread_pool pool{2};
  std::unique_ptr<shell::GtkShell> shell;
  app::AppCommandContext context;
  context.state = state;
  context.read_close_to_tray = []() -> core::Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  context.quit = [&] { shell->exit(0); };
  app::CommandDispatcher dispatcher(app::app_commands(std::move(context)), pool);
  shell::ShellConfig config;
  config.assets = &app::embedded_assets();
  config.state_dir = (base / "state").string();
  config.commands = [&](shell::InvokeRequest& request, shell::Responder& responder) {
    return dispatcher.invoke_dispatch(request, responder);
  };
  config.setup = [&] {
    shell->show_window();
    return true;
  };
  auto created = shell::GtkShell::create(std::move(config));
  ASSERT_TRUE(created) << created.error().detail();
  shell = std::move(*created);

  std::vector<Step> steps = {
      {"onboarding",
       // The style sheet applies too (WebKit drops a sheet whose MIME type it does not take).
       R"(document.querySelector(".auth-create-title") && document.querySelector(".auth-version")
          && getComputedStyle(document.querySelector(".auth-screen")).display === "grid"
          ? "ok" : "")",
       [] { save_screen("gtk-onboarding-light"); }},
      {"create", R"((() => { fill("#auth-display-name", "Alice"); fill("#auth-password", "pw one");
          setTimeout(submit, 50); return "ok"; })())",
       nullptr},
      {"main layout",
       R"(steady(document.querySelector("[data-testid=main-layout] .sidebar-profile-name")
          ?.textContent === "Alice"))",
       [] { save_screen("gtk-main-light"); }},
      {"lock", R"((() => { document.querySelector(".hamburger").click();
          setTimeout(() => document.querySelector(".menu-drawer [data-action=lock]").click(), 50);
          return "ok"; })())",
       nullptr},
      {"unlock screen",
       R"(document.querySelector(".auth-welcome-title")?.textContent === "Welcome back, Alice"
          ? "ok" : "")",
       nullptr},
      {"wrong password", R"((() => { fill("#auth-password", "pw two"); setTimeout(submit, 50);
          return "ok"; })())",
       nullptr},
      {"refused",
       R"(document.querySelector(".auth-login-error")?.textContent === "Wrong password"
          ? "ok" : "")",
       [] { save_screen("gtk-wrong-password-light"); }},
      {"unlock", R"((() => { fill("#auth-password", "pw one"); setTimeout(submit, 50);
          return "ok"; })())",
       nullptr},
      {"main again", R"(document.querySelector("[data-testid=main-layout]") ? "ok" : "")", nullptr},
      // The dark theme, chosen as the interface stores it (page and backend), after a reload.
      {"choose dark", R"((() => { localStorage.setItem("halvo.ui_theme", "dark");
          window.webkit.messageHandlers.halvo.postMessage(JSON.stringify({cmd: "set_ui_prefs",
            args: {prefs: {theme: "dark"}}})).then(() => location.reload());
          return "ok"; })())",
       nullptr},
      {"main dark",
       R"(steady(document.documentElement.dataset.theme === "dark"
          && document.querySelector("[data-testid=main-layout]") !== null))",
       [] { save_screen("gtk-main-dark"); }},
      {"lock dark", R"((() => { document.querySelector(".hamburger").click();
          setTimeout(() => document.querySelector(".menu-drawer [data-action=lock]").click(), 50);
          return "ok"; })())",
       nullptr},
      {"unlock dark", R"(document.querySelector(".auth-welcome-title") ? "ok" : "")",
       [&] {
         save_screen("gtk-unlock-dark");
         shell->exit(0);
       }},
  };
  std::size_t next = 0;
  int ticks = 0;
  bool busy = false;
  std::function<void()> tick = [&] {
    if (busy || next >= steps.size()) {
      return;
    }
    if (++ticks > 600) {
      ADD_FAILURE() << "timed out at step " << steps[next].name;
      shell->exit(2);
      return;
    }
    busy = true;
    shell->evaluate_script(
        std::string("(() => {") + kFill + "return " + steps[next].script + ";})()",
        [&](std::string answer) {
          busy = false;
          if (answer == "ok" || answer == "\"ok\"") {
            if (steps[next].after) {
              steps[next].after();
            }
            ++next;
          }
        });
  };
  guint timer = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      &tick);
  EXPECT_EQ(shell->run(), 0);
  g_source_remove(timer);
  EXPECT_EQ(next, steps.size());
  shell.reset();
  pool.join();
  fs::remove_all(base);
}

}  // namespace
}  // namespace halvo
