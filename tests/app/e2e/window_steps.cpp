/*
 * Drives a GTK window through a list of scripted page checks, on the thread that runs its main
 * loop. A WindowApp builds the application state, the command dispatcher and the shell over one
 * temporary folder, and its run() passes its steps on to the polling loop. There a 100 ms timer
 * evaluates the current step's script until the answer starts with "ok", then calls the step's
 * after and moves to the next. The loop goes on until something calls exit on the shell, such as a
 * step's after, the quit command or the tick limit.
 */
#include "window_steps.h"

#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "app/app_commands.h"
#include "app/embedded_assets.h"

namespace halvo::app_test {

namespace fs = std::filesystem;

void save_screen(const std::string& name) {
  const char* folder = std::getenv("HALVO_UI_ARTEFACTS");
  if (folder == nullptr || *folder == '\0') {
    return;
  }
  fs::create_directories(folder);
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  // The fatal assertion returns from this function, so a null pixbuf reaches neither the save nor
  // the unref.
  ASSERT_NE(shot, nullptr);
  std::string path = (fs::path(folder) / (name + ".png")).string();
  GError* error = nullptr;
  // Not fatal, so that the error and the pixbuf, both owned here, are still released after a
  // failed save.
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) << path;
  if (error != nullptr) {
    g_error_free(error);
  }
  g_object_unref(shot);
}

// This text is pasted into the function wrapped round each poll's script, so its consts can be
// declared again at the next poll. Only window.__steadyPolls lives on between polls, which is why
// steady counts there. fill takes the value setter from the prototype because React puts a value
// property of its own on the input and would otherwise miss the change.
const char* const kStepHelpers = R"(const fill = (selector, value) => {
  const input = document.querySelector(selector);
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value").set.call(input, value);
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
const call = (cmd, args) => window.webkit.messageHandlers.halvo
  .postMessage(JSON.stringify({ cmd, args: args || {} }))
  .then((text) => {
    const reply = JSON.parse(text);
    if (reply.ok === false) throw new Error(cmd + ": " + JSON.stringify(reply.error));
    return reply.value;
  });
)";

namespace {

// `text` as a quoted script string (a JSON string is one).
std::string script_text(const std::string& text) {
  // Serializing escapes quotes and backslashes, so the name A"b becomes "A\"b" and cannot end the
  // literal early.
  return boost::json::serialize(boost::json::value(text));
}

}  // namespace

Step onboarding_step() {
  return {"onboarding", R"(document.querySelector(".auth-create-title") ? "ok" : "")", nullptr};
}

Step create_profile_step(const std::string& display_name, const std::string& password) {
  // The submit waits 50 ms, so "ok" is returned before the page changes and the page has had time
  // to take in the input events.
  return {"create",
          "(() => { fill(\"#auth-display-name\", " + script_text(display_name) +
              "); fill(\"#auth-password\", " + script_text(password) +
              "); fill(\"#auth-password-confirm\", " + script_text(password) +
              "); setTimeout(submit, 50); return \"ok\"; })()",
          nullptr};
}

Step main_layout_step(const std::string& display_name, std::function<void()> after) {
  // While the element is missing, ?. yields undefined, which equals no string, so steady gets
  // false and starts its count again.
  return {"main layout",
          "steady(document.querySelector(\"[data-testid=main-layout] .sidebar-profile-name\")"
          "?.textContent === " +
              script_text(display_name) + ")",
          std::move(after)};
}

Step lock_step(const char* name) {
  // The lock entry is looked up inside the timeout, since the drawer needs time to open after the
  // click.
  return {name, R"((() => { document.querySelector(".hamburger").click();
          setTimeout(() => document.querySelector(".menu-drawer [data-action=lock]").click(), 50);
          return "ok"; })())",
          nullptr};
}

// The form must be up already: with no #auth-password on the page, fill throws before the submit
// is scheduled.
Step password_step(const char* name, const std::string& password) {
  return {name,
          "(() => { fill(\"#auth-password\", " + script_text(password) +
              "); setTimeout(submit, 50); return \"ok\"; })()",
          nullptr};
}

fs::path fresh_folder(const std::string& name) {
  fs::path folder = fs::temp_directory_path() / name;
  // Whatever an earlier run left under this name is deleted, so two apps alive at once need
  // different names.
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

std::unique_ptr<shell::GtkShell> create_window_shell(shell::ShellConfig config,
                                                     bool show_at_setup) {
  config.assets = &app::embedded_assets();
  // The set-up runs in run(), once the shell is made.
  auto made = std::make_shared<shell::GtkShell*>(nullptr);
  if (show_at_setup) {
    // The callback outlives this function, so it shares ownership of the cell. The cell holds null
    // until create has returned, and the callback must not run before that.
    config.setup = [made] {
      (*made)->show_window();
      return true;
    };
  }
  auto created = shell::GtkShell::create(std::move(config));
  if (!created) {
    ADD_FAILURE() << created.error().detail();
    return nullptr;
  }
  *made = created->get();
  // Moving the unique_ptr leaves the shell at its address, so the pointer stored in the cell stays
  // valid.
  return std::move(*created);
}

WindowApp::WindowApp(const std::string& name, std::optional<address::PeerId> node_peer_id)
    : base(fresh_folder(name)) {
  nodes.peer_id = std::move(node_peer_id);
  state = idle_app_state(base, nodes);
  app::AppCommandContext context = idle_command_context(state);
  // shell_ is read when the command is called; at this point it is still null.
  context.quit = [this] { shell_->exit(0); };
  dispatcher_ =
      std::make_unique<app::CommandDispatcher>(app::app_commands(std::move(context)), pool_);
  shell::ShellConfig config;
  config.state_dir = (base / "state").string();
  config.commands = [this](shell::InvokeRequest& request, shell::Responder& responder) {
    return dispatcher_->invoke_dispatch(request, responder);
  };
  shell_ = create_window_shell(std::move(config), true);
}

WindowApp::~WindowApp() {
  // The order matters: without the shell no new command arrives, the join lets running commands
  // finish, and only then do the dispatcher and the state they use go. Left to the members' own
  // order, dispatcher_ would be destroyed first. The folder is deleted last.
  shell_.reset();
  pool_.join();
  dispatcher_.reset();
  state.reset();
  fs::remove_all(base);
}

void WindowApp::finish() {
  shell_->exit(0);
}

int run_window_steps(shell::GtkShell& shell, std::vector<WindowStep>& steps, std::size_t& done,
                     int max_ticks) {
  done = 0;
  // Counted over all steps together and not reset when one answers, so the default of 600 gives
  // the whole list about 60 s.
  int ticks = 0;
  bool busy = false;
  std::function<void()> tick = [&] {
    // Answers come back asynchronously. Without busy, a slow script would be evaluated again and a
    // step that clicks or submits would act twice. Ticks skipped here do not count towards
    // max_ticks.
    if (busy || done >= steps.size()) {
      return;
    }
    if (++ticks > max_ticks) {
      ADD_FAILURE() << "timed out at step " << steps[done].name;
      save_screen(std::string("timed-out-at-") + steps[done].name);
      shell.exit(2);
      return;
    }
    busy = true;
    // The script follows "return ", so it has to be a single expression that starts on that same
    // line; a leading line break would make the function return undefined.
    shell.evaluate_script(
        std::string("(() => {") + kStepHelpers + "return " + steps[done].script + ";})()",
        [&](std::string answer) {
          busy = false;
          // A string result may come back quoted.
          if (answer.size() >= 2 && answer.front() == '"' && answer.back() == '"') {
            answer = answer.substr(1, answer.size() - 2);
          }
          if (answer.starts_with("ok")) {
            if (steps[done].after) {
              steps[done].after(answer);
            }
            // Raised after the callback has returned, so a last step that calls exit in it is
            // still counted.
            ++done;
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
  int code = shell.run();
  // The timer holds a pointer to the local tick, so it has to go before this function returns.
  g_source_remove(timer);
  return code;
}

int WindowApp::run(std::vector<Step> steps) {
  // create_window_shell has already recorded the failure when there is no shell.
  if (!shell_) {
    return 1;
  }
  std::vector<WindowStep> window_steps;
  window_steps.reserve(steps.size());
  for (auto& step : steps) {
    // The wrapper drops the answer text. It is never empty itself, so the test for a missing after
    // has to be made inside it.
    window_steps.push_back(
        {step.name, std::move(step.script), [after = std::move(step.after)](const std::string&) {
           if (after) {
             after();
           }
         }});
  }
  std::size_t done = 0;
  const int code = run_window_steps(*shell_, window_steps, done);
  // Catches a loop that ended early with code 0, for example through the quit command.
  EXPECT_EQ(done, window_steps.size());
  return code;
}

}  // namespace halvo::app_test
