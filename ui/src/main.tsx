// Entry script: sets up the language, mounts the interface in place of the static splash, then
// asks the backend whether the window should show.
import { createRoot } from "react-dom/client";
import { api } from "./api/commands";
import { invoke, isInsideShell } from "./api/transport";
import { AppShell } from "./app/AppShell";
import { initialLocale, LocaleProvider } from "./app/LocaleProvider";
import { UiPrefsProvider } from "./app/UiPrefsProvider";
import { installDropGuard } from "./app/dropGuard";
import { installExternalLinks } from "./app/externalLinks";
import { catalogue } from "./i18n/catalog";
import "./styles/index.css";

void catalogue.change(initialLocale());
installExternalLinks();
installDropGuard();

createRoot(document.getElementById("root")!).render(
  <UiPrefsProvider>
    <LocaleProvider>
      <AppShell />
    </LocaleProvider>
  </UiPrefsProvider>,
);

// A hidden window paints no frames, so the first animation frame may never come while the
// window waits to be shown; a short timer stands in for it then.
let asked = false;
async function showIfWanted(): Promise<void> {
  if (asked) {
    return;
  }
  asked = true;
  try {
    if (await api.shouldShowMainWindowOnStartup<boolean>()) {
      await invoke("shell:show_window");
    }
  } catch (e) {
    if (isInsideShell()) {
      console.error(e);
    }
  }
}
requestAnimationFrame(() => void showIfWanted());
setTimeout(() => void showIfWanted(), 250);
