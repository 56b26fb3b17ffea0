// The real program's window over a fresh data folder for page-level checks: the application
// state with stand-in nodes, the real commands and the embedded page in a GTK window, driven by
// steps, each a script polled every 100 ms until it answers "ok". Screenshots of the screen go
// to HALVO_UI_ARTEFACTS (when set). Runs on the test's thread, which becomes the GTK thread.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/command_dispatch.h"
#include "idle_nodes.h"
#include "shell/gtk/gtk_shell.h"

namespace halvo::app_test {

// Saves what the X server shows (the window is the only thing on the screen).
void save_screen(const std::string& name);

// One step: a script answering "ok" when its screen is there (it may act on it then), and what
// to do after it answered.
struct Step {
  const char* name;
  std::string script;
  std::function<void()> after;
};

// Helpers every step script can use: fill(selector, value) sets an input the way typing does (so
// that React sees it); submit() submits the auth form; steady(ready) answers "ok" once `ready`
// held on three polls in a row with no splash on the page; call(cmd, args) runs a command
// through the window's bridge and resolves with its value.
extern const char* const kStepHelpers;

// The password the window tests give a new profile (the form takes 8 characters or more).
inline constexpr const char* kProfilePassword = "pw number one";

// The page's onboarding screen is up.
Step onboarding_step();
// Fills the onboarding form for a new profile `display_name` with `password` in both of its
// password fields (#auth-password and #auth-password-confirm), then submits it.
Step create_profile_step(const std::string& display_name = "Alice",
                         const std::string& password = kProfilePassword);
// The main layout shows the profile `display_name` in its sidebar, steadily.
Step main_layout_step(const std::string& display_name, std::function<void()> after = nullptr);
// Opens the drawer and locks the profile from it.
Step lock_step(const char* name);
// Types `password` into the unlock form and submits it.
Step password_step(const char* name, const std::string& password);

// A step whose `after` is given the whole answer (starting with "ok"), for scripts that answer
// with figures after their "ok".
struct WindowStep {
  const char* name;
  std::string script;
  std::function<void(const std::string& answer)> after;
};

// Runs `shell`'s loop (which must end through a step calling exit) with the steps polled in it,
// one poll every 100 ms; a step that has not answered after `max_ticks` polls ends the loop with
// 2 and a screenshot. Returns the loop's exit code and sets `done` to the steps that answered.
int run_window_steps(shell::GtkShell& shell, std::vector<WindowStep>& steps, std::size_t& done,
                     int max_ticks = 600);

// A fresh, empty folder `name` under the temporary folder.
std::filesystem::path fresh_folder(const std::string& name);

// The GTK shell over `config` with the embedded page; with `show_at_setup` its start-up shows the
// window, as the program's set-up does. Null, with a failed test, where it cannot be made.
std::unique_ptr<shell::GtkShell> create_window_shell(shell::ShellConfig config, bool show_at_setup);

class WindowApp {
 public:
  // A fresh data folder `name` under the temporary folder; the nodes report `node_peer_id`.
  explicit WindowApp(const std::string& name,
                     std::optional<address::PeerId> node_peer_id = std::nullopt);
  ~WindowApp();

  // Shows the window and runs the steps in order; steps that have not all answered after 60 s
  // fail the test. Returns the shell's exit code (0 when the last step's `after` called finish()).
  int run(std::vector<Step> steps);
  // Ends run() with 0.
  void finish();

  std::filesystem::path base;
  IdleNodes nodes;
  std::shared_ptr<app::AppState> state;

 private:
  boost::asio::thread_pool pool_{2};
  std::unique_ptr<shell::GtkShell> shell_;
  std::unique_ptr<app::CommandDispatcher> dispatcher_;
};

}  // namespace halvo::app_test
