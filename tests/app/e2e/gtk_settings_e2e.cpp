// The settings side of the page in the GTK window with the real embedded page and the real
// commands over a fresh data folder: the profile tile opens the own profile (its Profile ID is
// the profile's fingerprint), the drawer opens the interface settings, and a chosen skin lands
// on the page's root. Screenshots of the window go to HALVO_UI_ARTEFACTS (when set).
#include <gtest/gtest.h>

#include "window_steps.h"

namespace halvo {
namespace {

using app_test::save_screen;
using app_test::Step;
using app_test::WindowApp;

TEST(GtkSettingsE2e, TheProfileTileAndTheDrawerOpenTheSettingsFrame) {
  WindowApp app("halvo-gtk-settings");
  std::vector<Step> steps = {
      app_test::onboarding_step(),
      app_test::create_profile_step(),
      app_test::main_layout_step("Alice"),
      {"open profile", R"((() => { document.querySelector("[data-testid=profile-tile]").click();
          return "ok"; })())",
       nullptr},
      {"own profile",
       R"(steady(document.querySelector("[data-testid=settings-profile]") !== null
          && /^[0-9a-f]{32}$/.test(document.querySelector("[data-testid=profile-id]")?.value ?? "")
          && document.querySelector(".profile-invite-section [data-testid=copy-invite]") !== null))",
       [] { save_screen("gtk-settings-profile"); }},
      {"open interface", R"((() => { document.querySelector(".hamburger").click();
          setTimeout(() => document.querySelector("[data-testid=menu-interface]").click(), 50);
          return "ok"; })())",
       nullptr},
      {"pick a skin",
       R"((() => { const orchid = document.querySelector(".skin-picker [data-value=orchid]");
          if (!orchid) return ""; orchid.click(); return "ok"; })())",
       nullptr},
      {"interface settings",
       R"(steady(document.querySelector("[data-testid=settings-interface]") !== null
          && document.documentElement.dataset.skin === "orchid"))",
       [&] {
         save_screen("gtk-settings-interface");
         app.finish();
       }},
  };
  EXPECT_EQ(app.run(std::move(steps)), 0);
}

}  // namespace
}  // namespace halvo
