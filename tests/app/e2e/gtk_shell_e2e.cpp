// End-to-end checks of the GTK back end with the real embedded page, run under Xvfb with a
// private D-Bus session (see run_gtk_e2e.sh): the page boots under its content security policy,
// calls real commands and shows their answers; closing hides the window; the window's geometry
// survives a restart.
#include <glib.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>

#include "app/app_commands.h"
#include "app/command_dispatch.h"
#include "app/embedded_assets.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/window_state.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("halvo-gtk-e2e-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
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
  auto* state = new State{&shell, std::move(check)};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<State*>(data);
        if (s->done) {
          return G_SOURCE_REMOVE;
        }
        if (++s->ticks > 300) {
          ADD_FAILURE() << "timed out";
          s->shell->exit(2);
          return G_SOURCE_REMOVE;
        }
        if (!s->busy) {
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

struct Harness {
  // `show_at_setup` shows the window during start-up as the program's set-up does; without it
  // only the page's own request can show it.
  Harness(const fs::path& state_dir, bool show_at_setup) {
    app::AppCommandContext context;
    context.autostart_launch = false;
    context.read_close_to_tray = []() -> core::Result<std::optional<std::string>> {
      return std::optional<std::string>();
    };
    context.quit = [this] {
      quit_requested = true;
      shell->exit(0);
    };
    dispatcher =
        std::make_unique<app::CommandDispatcher>(app::app_commands(std::move(context)), pool);
    shell::ShellConfig config;
    config.assets = &app::embedded_assets();
    config.state_dir = state_dir.string();
    config.commands = [this](shell::InvokeRequest& request, shell::Responder& responder) {
      calls.push_back(request.command);
      return dispatcher->invoke_dispatch(request, responder);
    };
    config.on_close_requested = [this] { return quit_requested; };
    if (show_at_setup) {
      config.setup = [this] {
        shell->show_window();
        return true;
      };
    }
    auto created = shell::GtkShell::create(std::move(config));
    if (!created) {
      ADD_FAILURE() << created.error().detail();
      return;
    }
    shell = std::move(*created);
  }
  ~Harness() {
    shell.reset();
    pool.join();
  }

  boost::asio::thread_pool pool{2};
  std::unique_ptr<app::CommandDispatcher> dispatcher;
  std::unique_ptr<shell::GtkShell> shell;
  std::vector<std::string> calls;  // appended on command threads, read after run()
  bool quit_requested = false;
};

constexpr const char* kProbe = R"((() => {
  const root = document.documentElement;
  const script = document.createElement("script");
  script.textContent = "window.__injected = 1";
  document.head.appendChild(script);
  let evalRan = false;
  try { evalRan = eval("1 + 1") === 2; } catch (e) {}
  const splash = document.getElementById("boot-splash");
  return JSON.stringify({
    version: root.getAttribute("data-app-version"),
    shown: document.getElementById("boot-version").textContent,
    theme: root.getAttribute("data-theme"),
    skin: root.getAttribute("data-skin"),
    uiBase: root.style.getPropertyValue("--ui-font-base"),
    splashStyled: splash ? getComputedStyle(splash).position === "fixed" : false,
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
  poll_until(*h.shell, [&](std::function<void(bool)> done) {
    h.shell->evaluate_script(kProbe, [&, done](std::string text) {
      boost::system::error_code ec;
      boost::json::value value = boost::json::parse(text, ec);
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
  EXPECT_EQ(h.shell->run(), 0);
  EXPECT_EQ(seen["version"].as_string(), "1.26.60");
  EXPECT_EQ(seen["shown"].as_string(), "v1.26.60");
  EXPECT_EQ(seen["theme"].as_string(), "light");
  EXPECT_EQ(seen["skin"].as_string(), "halvo");
  EXPECT_EQ(seen["uiBase"].as_string(), "14px");
  EXPECT_TRUE(seen["splashStyled"].as_bool()) << "the nonce-carrying inline style applies";
  EXPECT_FALSE(seen["injected"].as_bool()) << "an unhashed inline script must be refused";
  EXPECT_FALSE(seen["evalRan"].as_bool()) << "eval must be refused";
  EXPECT_EQ(seen["origin"].as_string(), "halvo://localhost");
  EXPECT_TRUE(visible);
  EXPECT_NE(std::find(h.calls.begin(), h.calls.end(), "get_version_info"), h.calls.end());
  EXPECT_NE(std::find(h.calls.begin(), h.calls.end(), "should_show_main_window_on_startup"),
            h.calls.end());
}

TEST(GtkShellE2e, CloseHidesToTrayAndGeometrySurvivesARestart) {
  fs::path dir = fresh_dir("state");
  {
    Harness h(dir, true);
    ASSERT_TRUE(h.shell);
    int step = 0;
    poll_until(*h.shell, [&](std::function<void(bool)> done) {
      switch (step) {
        case 0:
          if (h.shell->window_visible()) {
            h.shell->set_geometry({1000, 700, 40, 50, false});
            ++step;
          }
          break;
        case 1:
          if (h.shell->geometry().width == 1000) {
            h.shell->request_close();
            ++step;
          }
          break;
        case 2:
          if (!h.shell->window_visible()) {
            // Still running with the window hidden; quit through the command path.
            h.shell->evaluate_script("window.__halvoQuit = true", [](std::string) {});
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
