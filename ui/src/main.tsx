// Entry script: renders the interface, then asks the backend whether the window should show.
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { invoke } from "./ipc";

createRoot(document.getElementById("root")!).render(<App />);

// A hidden window paints no frames, so the first animation frame may never come while the
// window waits to be shown; a short timer stands in for it then.
let asked = false;
async function showIfWanted(): Promise<void> {
  if (asked) {
    return;
  }
  asked = true;
  try {
    if (await invoke<boolean>("should_show_main_window_on_startup")) {
      await invoke("shell:show_window");
    }
  } catch (e) {
    console.error(e);
  }
}
requestAnimationFrame(() => void showIfWanted());
setTimeout(() => void showIfWanted(), 250);
