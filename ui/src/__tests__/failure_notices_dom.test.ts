// @vitest-environment jsdom
// Failed commands through the whole shell over a backend that refuses the named commands: a
// failure of something the user did is shown where they did it (the layout's toast line, the
// requests' error line, the settings section, the dialog), and logged with the command and its
// code; a failure of a refresh or poll behind the screen is logged and not shown.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { events, type Reply, useTransport } from "../api/transport";
import { AppShell } from "../app/AppShell";
import { LocaleProvider } from "../app/LocaleProvider";
import { UiPrefsProvider } from "../app/UiPrefsProvider";
import { directChat, muteAudio, unlockedAnswer, until, windowWidth } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const ACTION_FAILED = "The action failed. Please try again.";
const LOCKED_DB = { code: "internal", message: "database is locked" };

const alice = { local_id: "c1", display_name: "Alice", trust_status: "verified", public_key: "ka" };
const bob = { local_id: "c2", display_name: "Bob", trust_status: "pending", public_key: "kb", fingerprint: "ab".repeat(16) };

let host: HTMLDivElement;
let root: Root;
let sent: string[];
// Commands the backend refuses, with the refusal.
let refused: Map<string, unknown>;
let warnings: string[];

function answer(cmd: string): Reply {
  if (refused.has(cmd)) {
    return { ok: false, error: refused.get(cmd) };
  }
  switch (cmd) {
    case "get_version_info":
      return { ok: true, value: { app_version: "1.26.60", debug_build: false, protocol_version: 3 } };
    case "get_update_check_status":
    case "set_update_auto_check":
      return { ok: true, value: { update_available: false, auto_check_enabled: true } };
    default:
      return unlockedAnswer(cmd, { contacts: [alice, bob], chats: [directChat("chat1", ["c1"]), directChat("chat2", ["c1"])] });
  }
}

const click = (el: Element | null | undefined) => {
  expect(el, "the control to click").toBeTruthy();
  return act(async () => (el as HTMLElement).click());
};
const button = (scope: ParentNode, label: string) =>
  [...scope.querySelectorAll("button")].find((b) => b.textContent?.trim() === label) as HTMLButtonElement | undefined;
const text = (selector: string) => host.querySelector(selector)?.textContent?.trim() ?? null;
const layoutToast = () => text(".toast.feature-toast");
const drawer = () => host.querySelector("aside.menu-sidebar") as HTMLElement;
const openDrawer = () => click(host.querySelector(".hamburger"));
const openDrawerEntry = async (label: string) => {
  await openDrawer();
  await click(button(drawer().querySelector(".menu-drawer")!, label));
};

async function mount() {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(createElement(LocaleProvider, null, createElement(UiPrefsProvider, null, createElement(AppShell)))));
  await until("the main layout", () => host.querySelector("[data-testid=main-layout]") !== null);
}

beforeEach(() => {
  sent = [];
  refused = new Map();
  warnings = [];
  localStorage.clear();
  muteAudio();
  windowWidth(false);
  vi.spyOn(console, "warn").mockImplementation((line: unknown) => void warnings.push(String(line)));
  useTransport({
    call: (cmd) => {
      sent.push(cmd);
      return Promise.resolve(answer(cmd));
    },
    reconnect: async () => {},
    insideShell: false,
  });
});
afterEach(() => {
  vi.restoreAllMocks();
  act(() => root.unmount());
  host.remove();
});

type ActionCase = {
  name: string;
  command: string;
  run: () => Promise<void>;
  shown: () => string | null;
  text: string;
};

const actions: ActionCase[] = [
  {
    name: "pinning a chat from the chat list's menu",
    command: "set_chat_pinned",
    run: async () => {
      await act(async () => host.querySelector("[data-chat-id=chat1]")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 20, clientY: 20 })));
      await click(button(host.querySelector(".chat-list-menu")!, "Pin"));
    },
    shown: layoutToast,
    text: "Could not pin the chat",
  },
  {
    name: "locking the profile from the drawer",
    command: "lock_profile",
    run: async () => {
      await openDrawer();
      await click(drawer().querySelector("[data-action=lock]"));
    },
    shown: layoutToast,
    text: ACTION_FAILED,
  },
  {
    name: "quitting from the drawer",
    command: "quit_app",
    run: () => openDrawerEntry("Quit"),
    shown: layoutToast,
    text: ACTION_FAILED,
  },
  {
    name: "opening a request's chat from the sidebar",
    command: "create_direct_chat",
    run: () => click(host.querySelector("[data-testid=sidebar-requests] .compact-request-item")),
    shown: layoutToast,
    text: ACTION_FAILED,
  },
  {
    name: "accepting a contact request in the drawer",
    command: "accept_contact_request",
    run: async () => {
      await openDrawer();
      await click(button(drawer().querySelector(".contact-requests")!, "Accept"));
    },
    shown: () => text(".contact-requests .error"),
    text: ACTION_FAILED,
  },
  {
    name: "blocking a contact request in the drawer",
    command: "block_contact",
    run: async () => {
      await openDrawer();
      await click(button(drawer().querySelector(".contact-requests")!, "Block"));
    },
    shown: () => text(".contact-requests .error"),
    text: ACTION_FAILED,
  },
  {
    name: "choosing a theme",
    command: "set_ui_prefs",
    run: async () => {
      await openDrawerEntry("Interface");
      await click(host.querySelector("[data-testid=settings-interface] .theme-picker [data-value=dark]"));
    },
    shown: () => text("[data-testid=settings-interface] .error"),
    text: ACTION_FAILED,
  },
  {
    name: "switching the update auto-check in About",
    command: "set_update_auto_check",
    run: async () => {
      await openDrawerEntry("About");
      await until("the switch", () => !(host.querySelector("[data-testid=about-autocheck]") as HTMLInputElement | null)?.disabled);
      await click(host.querySelector("[data-testid=about-autocheck]"));
    },
    shown: () => text("[data-testid=about-dialog] .error"),
    text: ACTION_FAILED,
  },
  {
    name: "opening a chat whose messages do not load",
    command: "get_chat_messages_page",
    run: () => click(host.querySelector("[data-chat-id=chat2]")),
    shown: () => text(".chat-pane .error, [data-testid=main-layout] main .error.inline"),
    text: ACTION_FAILED,
  },
  {
    name: "opening a contact's profile whose file kinds do not load",
    command: "get_contact_attachment_denied_kinds",
    run: async () => {
      await click(host.querySelector(".chat-header-menu-btn"));
      await click(button(document.querySelector(".chat-header-menu")!, "Profile"));
    },
    shown: () => text(".contact-profile-dialog .error"),
    text: ACTION_FAILED,
  },
  {
    name: "allowing a contact's history restore",
    command: "respond_chat_restore_consent",
    run: async () => {
      await act(async () => events.dispatch("chat-restore-consent", { request_id: "r1", contact_name: "Alice", events: 3, bytes: 2048 }));
      await click(button(host.querySelector(".modal[role=alertdialog]")!, "Send history"));
    },
    shown: () => text(".modal[role=alertdialog] .error"),
    text: ACTION_FAILED,
  },
];

describe("a failed action is shown where the user acted, and logged", () => {
  it.each(actions)("$name", async ({ command, run, shown, text: want }) => {
    await mount();
    refused.set(command, LOCKED_DB);
    await run();
    await until(command + " sent", () => sent.includes(command));
    await until("the failure shown", () => shown() !== null);
    expect(shown()).toBe(want);
    expect(warnings).toContain("[halvo] " + command + " failed (internal): database is locked");
    // The page did not go on as if it had worked.
    expect(host.querySelector("[data-testid=main-layout]")).not.toBeNull();
  });
});

describe("what follows a failed action", () => {
  it("a refused lock leaves the profile open; a profile locked already goes to the unlock screen", async () => {
    await mount();
    refused.set("lock_profile", LOCKED_DB);
    await openDrawer();
    await click(drawer().querySelector("[data-action=lock]"));
    await until("the toast", () => layoutToast() !== null);
    expect(host.querySelector("[data-testid=main-layout]")).not.toBeNull();
    expect(sent).not.toContain("list_local_profiles");

    refused.set("lock_profile", { code: "profile_locked", message: "profile is locked" });
    await click(drawer().querySelector("[data-action=lock]"));
    await until("the profile screens", () => host.querySelector("[data-testid=main-layout]") === null);
  });

  it("file kinds that did not load are not shown as all allowed", async () => {
    await mount();
    refused.set("get_contact_attachment_denied_kinds", LOCKED_DB);
    await click(host.querySelector(".chat-header-menu-btn"));
    await click(button(document.querySelector(".chat-header-menu")!, "Profile"));
    await until("the error", () => host.querySelector(".contact-profile-dialog .error") !== null);
    const boxes = [...host.querySelectorAll<HTMLInputElement>(".contact-attachment-kinds input")];
    expect(boxes.length).toBeGreaterThan(0);
    expect(boxes.map((b) => [b.checked, b.disabled])).toEqual(boxes.map(() => [false, true]));
  });

  it("a quit whose program went away before it answered is no failure", async () => {
    await mount();
    refused.set("quit_app", "connection to Halvo lost");
    await openDrawerEntry("Quit");
    await until("quit_app sent", () => sent.includes("quit_app"));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(layoutToast()).toBeNull();
    expect(warnings.filter((w) => w.includes("quit_app"))).toEqual([]);
  });

  it("a refused restore answer keeps the dialog, which then only closes", async () => {
    await mount();
    refused.set("respond_chat_restore_consent", { code: "not_found", message: "no such request" });
    await act(async () => events.dispatch("chat-restore-consent", { request_id: "r1", contact_name: "Alice" }));
    const dialog = () => host.querySelector(".modal[role=alertdialog]");
    await click(button(dialog()!, "Decline"));
    await until("the error", () => dialog()?.querySelector(".error") !== null);
    expect([...dialog()!.querySelectorAll("button")].map((b) => b.textContent?.trim())).toEqual(["Close"]);
    await click(button(dialog()!, "Close"));
    expect(dialog()).toBeNull();
    expect(sent.filter((c) => c === "respond_chat_restore_consent")).toHaveLength(1);
  });
});

describe("a failed read behind the screen is logged, not shown", () => {
  type Background = { name: string; command: string; logged: string; run: () => Promise<void> };
  const rows: Background[] = [
    {
      name: "the refresh after a pin that worked",
      command: "get_app_status",
      logged: "[halvo] full refresh failed (internal): database is locked",
      run: async () => {
        await act(async () => host.querySelector("[data-chat-id=chat1]")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 20, clientY: 20 })));
        await click(button(host.querySelector(".chat-list-menu")!, "Pin"));
      },
    },
    {
      name: "the profile read when the own profile opens",
      command: "get_my_profile",
      logged: "[halvo] get_my_profile failed (internal): database is locked",
      run: () => click(host.querySelector("[data-testid=profile-tile]")),
    },
    {
      name: "the lists' refresh after an outbox event",
      command: "list_chats",
      logged: "[halvo] light refresh failed (internal): database is locked",
      // The lists are read again 600 ms after the event.
      run: () => act(async () => events.dispatch("outbox-changed", {})),
    },
  ];
  it.each(rows)("$name", async ({ command, logged, run }) => {
    await mount();
    refused.set(command, LOCKED_DB);
    await run();
    await until("the failure logged", () => warnings.includes(logged));
    expect(layoutToast()).toBeNull();
    expect(host.querySelector("[data-testid=main-layout] .error")).toBeNull();
    expect(host.querySelector("[data-testid=main-layout]")).not.toBeNull();
  });

  it("a refused tray badge is logged and sent again with the next status, though unchanged", async () => {
    refused.set("set_desktop_badge_state", "Command set_desktop_badge_state failed");
    await mount();
    await until("the badge logged", () => warnings.includes("[halvo] set_desktop_badge_state failed (no code): Command set_desktop_badge_state failed"));
    const badges = () => sent.filter((c) => c === "set_desktop_badge_state").length;
    const before = badges();
    refused.delete("set_desktop_badge_state");
    // The status is read again 1.5 s after an outbox event; it holds the same badge.
    await act(async () => events.dispatch("outbox-changed", {}));
    await until("the badge sent again", () => badges() > before);
    // Once the badge is set, the same status does not send it again.
    const after = badges();
    const statuses = sent.filter((c) => c === "get_app_status").length;
    await act(async () => events.dispatch("outbox-changed", {}));
    await until("the status read again", () => sent.filter((c) => c === "get_app_status").length > statuses);
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(badges()).toBe(after);
  });
});
