// The profile screens in the GTK window with the real embedded page and the real commands over a
// fresh data folder: create a profile, reach the main layout, lock, refuse a wrong password with
// the catalogue's text, unlock. Screenshots of the window go to HALVO_UI_ARTEFACTS (when set).
// The profile's node is a stand-in that only waits for its shutdown, so nothing leaves the host.
#include <gtest/gtest.h>

#include "window_steps.h"

namespace halvo {
namespace {

using app_test::save_screen;
using app_test::Step;
using app_test::WindowApp;

TEST(GtkProfileFlowE2e, CreateLockWrongPasswordAndUnlockInTheWindow) {
  WindowApp app("halvo-gtk-profile-flow");
  std::vector<Step> steps = {
      {"onboarding",
       // The style sheet applies too (WebKit drops a sheet whose MIME type it does not take).
       R"(document.querySelector(".auth-create-title") && document.querySelector(".auth-version")
          && getComputedStyle(document.querySelector(".auth-screen")).display === "grid"
          ? "ok" : "")",
       [] { save_screen("gtk-onboarding-light"); }},
      app_test::create_profile_step(),
      app_test::main_layout_step("Alice", [] { save_screen("gtk-main-light"); }),
      app_test::lock_step("lock"),
      {"unlock screen",
       R"(document.querySelector(".auth-welcome-title")?.textContent === "Welcome back, Alice"
          ? "ok" : "")",
       nullptr},
      app_test::password_step("wrong password", "pw number two"),
      {"refused",
       R"(document.querySelector(".auth-login-error")?.textContent === "Wrong password"
          ? "ok" : "")",
       [] { save_screen("gtk-wrong-password-light"); }},
      app_test::password_step("unlock", app_test::kProfilePassword),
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
      app_test::lock_step("lock dark"),
      {"unlock dark", R"(document.querySelector(".auth-welcome-title") ? "ok" : "")",
       [&] {
         save_screen("gtk-unlock-dark");
         app.finish();
       }},
  };
  EXPECT_EQ(app.run(std::move(steps)), 0);
}

}  // namespace
}  // namespace halvo
