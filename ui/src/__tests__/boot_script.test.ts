// @vitest-environment jsdom
// The boot script of the page (the inline script of index.html, run as the page runs it):
// what it reads from local storage and the system theme, and what it sets on the root.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const page = readFileSync(join(__dirname, "..", "..", "index.html"), "utf8");
const script = page.match(/<script>([\s\S]*?)<\/script>/)![1];

type Reading = { theme: string | null; mode: string | null; ui: string; chat: string; skin: string | null };

function boot(stored: Record<string, string> | "unavailable", dark = false): Reading {
  const root = document.documentElement;
  for (const name of [...root.getAttributeNames()]) {
    root.removeAttribute(name);
  }
  const storage =
    stored === "unavailable"
      ? {
          getItem() {
            throw new Error("storage disabled");
          },
        }
      : { getItem: (key: string) => (key in stored ? stored[key] : null) };
  const fakeWindow = {
    matchMedia: (query: string) => ({ matches: dark && query === "(prefers-color-scheme: dark)" }),
  };
  new Function("localStorage", "window", "document", script)(storage, fakeWindow, document);
  return {
    theme: root.getAttribute("data-theme"),
    mode: root.getAttribute("data-theme-mode"),
    ui: root.style.getPropertyValue("--ui-font-base"),
    chat: root.style.getPropertyValue("--chat-font-base"),
    skin: root.getAttribute("data-skin"),
  };
}

describe("the boot script", () => {
  const cases: [string, Record<string, string> | "unavailable", boolean, Reading][] = [
    ["nothing saved", {}, false, { theme: "light", mode: "light", ui: "14px", chat: "14px", skin: "halvo" }],
    [
      "auto on a dark system",
      { "halvo.ui_theme": "auto" },
      true,
      { theme: "dark", mode: "auto", ui: "14px", chat: "14px", skin: "halvo" },
    ],
    [
      "auto on a light system",
      { "halvo.ui_theme": "auto" },
      false,
      { theme: "light", mode: "auto", ui: "14px", chat: "14px", skin: "halvo" },
    ],
    [
      "wrong case and unknown values",
      { "halvo.ui_theme": "Dark", "halvo.ui_font_scale": "huge", "halvo.ui_skin": "neon" },
      true,
      { theme: "light", mode: "light", ui: "14px", chat: "14px", skin: "halvo" },
    ],
    [
      "every value chosen, the two scales apart",
      { "halvo.ui_theme": "dark", "halvo.ui_font_scale": "xl", "halvo.chat_font_scale": "sm", "halvo.ui_skin": "classic-coral" },
      false,
      { theme: "dark", mode: "dark", ui: "18px", chat: "13px", skin: "classic-coral" },
    ],
    ["storage unavailable", "unavailable", true, { theme: "light", mode: null, ui: "", chat: "", skin: "halvo" }],
  ];
  it.each(cases)("%s", (_, stored, dark, want) => {
    expect(boot(stored, dark)).toEqual(want);
  });
});
