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
      {"create",
       R"((() => { fill("#auth-display-name", "Alice"); fill("#auth-password", "pw number one");
          fill("#auth-password-confirm", "pw number one"); setTimeout(submit, 50); return "ok"; })())",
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
      {"wrong password",
       R"((() => { fill("#auth-password", "pw number two"); setTimeout(submit, 50);
          return "ok"; })())",
       nullptr},
      {"refused",
       R"(document.querySelector(".auth-login-error")?.textContent === "Wrong password"
          ? "ok" : "")",
       [] { save_screen("gtk-wrong-password-light"); }},
      {"unlock", R"((() => { fill("#auth-password", "pw number one"); setTimeout(submit, 50);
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
         app.finish();
       }},
  };
  EXPECT_EQ(app.run(std::move(steps)), 0);
}

}  // namespace
}  // namespace halvo
