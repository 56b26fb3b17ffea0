// Links to the web, mail and phone open outside the interface: in the program's window through
// the shell's opener, in a browser in a new browsing context without access back to the page.
import { invoke, isInsideShell } from "../api/transport";

const EXTERNAL = new Set(["http:", "https:", "mailto:", "tel:"]);

export function installExternalLinks(): () => void {
  const onClick = (event: MouseEvent) => {
    if (event.defaultPrevented || event.button !== 0) {
      return;
    }
    const link = (event.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
    if (!link) {
      return;
    }
    let url: URL;
    try {
      url = new URL(link.href, location.href);
    } catch {
      return;
    }
    if (!EXTERNAL.has(url.protocol)) {
      return;
    }
    event.preventDefault();
    if (isInsideShell()) {
      invoke("shell:open_url", { url: url.href }).catch((e) =>
        console.error("[externalLinks] failed to open url:", url.href, e),
      );
    } else {
      window.open(url.href, "_blank", "noopener,noreferrer");
    }
  };
  document.addEventListener("click", onClick, true);
  return () => document.removeEventListener("click", onClick, true);
}
