// A React root in a fresh element of the document for each test of a file, unmounted and removed
// after it.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

export function documentRoot(): { host: HTMLDivElement; root: Root } {
  const at = {} as { host: HTMLDivElement; root: Root };
  beforeEach(() => {
    at.host = document.createElement("div");
    document.body.append(at.host);
    at.root = createRoot(at.host);
  });
  afterEach(() => {
    act(() => at.root.unmount());
    at.host.remove();
  });
  return at;
}
