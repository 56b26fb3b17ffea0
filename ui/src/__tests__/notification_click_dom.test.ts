// @vitest-environment jsdom
// System notifications through the shell over a scripted backend: what a notification carries
// for its click, and what a click does (the window comes forward, the chat it names opens, the
// lists are read again), inside the program's window and in a browser.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { events, useTransport } from "../api/transport";
import { AppShell } from "../app/AppShell";
import { LocaleProvider } from "../app/LocaleProvider";
import { NOTIFICATION_ACTION_EVENT } from "../app/notify";
import { directChat, muteAudio, unlockedAnswer, until, windowWidth } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const contacts = [
  { local_id: "c1", display_name: "Alice", trust_status: "verified", public_key: "ka" },
  { local_id: "c2", display_name: "Carol", trust_status: "verified", public_key: "kc" },
];
const chats = [directChat("chat1", ["c1"]), directChat("chat2", ["c2"], { updated_at: "2026-01-01T09:00:00Z" })];

let host: HTMLDivElement;
let root: Root;
let sent: [string, unknown][];

const answer = (cmd: string) => unlockedAnswer(cmd, { contacts, chats });

const selected = () => host.querySelector("[data-testid=chat-list] .selected")?.getAttribute("data-chat-id") ?? null;
const count = (cmd: string) => sent.filter(([c]) => c === cmd).length;

async function mount(insideShell: boolean) {
  useTransport({
    call: async (cmd, args) => {
      sent.push([cmd, args]);
      return answer(cmd);
    },
    reconnect: async () => {},
    insideShell,
  });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(createElement(LocaleProvider, null, createElement(AppShell))));
  await until("chat1 selected", () => selected() === "chat1");
}

beforeEach(() => {
  sent = [];
  // The window is behind others, so notifications are shown.
  vi.spyOn(document, "hasFocus").mockReturnValue(false);
  muteAudio();
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("inside the program's window", () => {
  it("a message notification carries its chat for the click", async () => {
    await mount(true);
    await act(async () =>
      events.dispatch("app-notification", { kind: "message", chatId: "chat2", messageId: "m1", contactName: "Carol", preview: "hi" }),
    );
    await until("the notification", () => count("shell:notify") === 1);
    expect(sent.find(([c]) => c === "shell:notify")![1]).toEqual({
      title: "Halvo",
      body: "New message",
      extra: { kind: "message", chatId: "chat2" },
    });
  });

  it.each<[string, unknown, boolean, string]>([
    ["a click naming a chat opens it", { kind: "message", chatId: "chat2" }, true, "chat2"],
    ["a click on a call opens its chat", { kind: "call", chatId: "chat2", callId: "k1" }, true, "chat2"],
    ["a click naming no chat leaves the selection", { kind: "invite", contactId: "c2" }, true, "chat1"],
    ["a click without extra data does nothing", null, false, "chat1"],
  ])("%s", async (_what, extra, acts, chatShown) => {
    await mount(true);
    const lists = count("list_chats");
    await act(async () => events.dispatch(NOTIFICATION_ACTION_EVENT, extra));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 30)));
    expect(count("shell:show_window")).toBe(acts ? 1 : 0);
    expect(count("list_chats") > lists).toBe(acts);
    await until("the selection", () => selected() === chatShown);
  });

  it("a click after the shell has gone does nothing (its registration went with it)", async () => {
    await mount(true);
    await act(async () => root.unmount());
    root = createRoot(host);
    await act(async () => events.dispatch(NOTIFICATION_ACTION_EVENT, { kind: "message", chatId: "chat2" }));
    expect(count("shell:show_window")).toBe(0);
  });
});

describe("a click that opens a chat brings it forward", () => {
  it.each<[string, boolean]>([
    ["from the contacts page of a wide window", false],
    ["from the chat list of a narrow window", true],
  ])("%s", async (_what, narrow) => {
    windowWidth(narrow);
    try {
      await mount(true);
      const layout = () => host.querySelector("[data-testid=main-layout]")!;
      if (!narrow) {
        await act(async () => host.querySelector<HTMLElement>(".hamburger")!.click());
        await act(async () => host.querySelector<HTMLElement>("[data-testid=menu-contacts]")!.click());
        expect(host.querySelector("[data-testid=contacts-page]")).not.toBeNull();
      } else {
        expect(layout().classList.contains("mobile-list")).toBe(true);
      }
      await act(async () => events.dispatch(NOTIFICATION_ACTION_EVENT, { kind: "message", chatId: "chat2" }));
      await until("chat2 in view", () => host.querySelector("[data-testid=chat-view][data-chat-id=chat2]") !== null);
      expect(host.querySelector("[data-testid=contacts-page]")).toBeNull();
      expect(layout().classList.contains(narrow ? "mobile-main" : "desktop-shell")).toBe(true);
    } finally {
      delete (window as { matchMedia?: unknown }).matchMedia;
    }
  });
});

describe("in a browser", () => {
  it("a click on the page's notification focuses the window and opens the chat", async () => {
    const made: { title: string; options: NotificationOptions; onclick: (() => void) | null; close: () => void }[] = [];
    class FakeNotification {
      static permission = "granted";
      onclick: (() => void) | null = null;
      close = vi.fn();
      constructor(title: string, options: NotificationOptions) {
        made.push(this as unknown as (typeof made)[number]);
        Object.assign(this, { title, options });
      }
    }
    vi.stubGlobal("Notification", FakeNotification);
    const focus = vi.spyOn(window, "focus").mockImplementation(() => {});
    await mount(false);
    await act(async () => events.dispatch("app-notification", { kind: "message", chatId: "chat2", messageId: "m2" }));
    await until("the notification", () => made.length === 1);
    expect(made[0].options.data).toEqual({ kind: "message", chatId: "chat2" });
    await act(async () => made[0].onclick!());
    expect(focus).toHaveBeenCalled();
    expect(made[0].close).toHaveBeenCalled();
    await until("chat2 selected", () => selected() === "chat2");
  });
});
