// @vitest-environment jsdom
// The call tones belong to the page, not to the main layout: however often the layout is shown
// again (after each lock), the page has one audio context. In a file of its own, so that the
// page's tones are first made here, with an audio context to make.
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterAll, beforeAll, expect, it, vi } from "vitest";
import { useTransport } from "../api/transport";
import { AppShell } from "../app/AppShell";
import { LocaleProvider } from "../app/LocaleProvider";
import { muteAudio, unlockedAnswer, until, windowWidth } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let made = 0;
beforeAll(() => {
  Object.defineProperty(window, "AudioContext", {
    configurable: true,
    value: function AudioContext(this: Record<string, unknown>) {
      made++;
      this.state = "suspended";
      this.resume = () => Promise.resolve();
    },
  });
});
afterAll(() => {
  delete (window as { AudioContext?: unknown }).AudioContext;
  vi.restoreAllMocks();
});

it("has one audio context for the page however often the main layout is shown", async () => {
  muteAudio();
  windowWidth(false);
  useTransport({
    call: async (cmd) => unlockedAnswer(cmd, { contacts: [], chats: [] }),
    reconnect: async () => {},
    insideShell: false,
  });
  for (let shown = 0; shown < 3; shown++) {
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(createElement(LocaleProvider, null, createElement(AppShell))));
    await until("the main layout", () => host.querySelector("[data-testid=main-layout]") !== null);
    // The first key press unlocks the page's audio.
    await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown")));
    act(() => root.unmount());
    host.remove();
  }
  expect(made).toBe(1);
});
