// @vitest-environment jsdom
// The main layout in a document, through the shell over a scripted backend: the empty list's
// add-contact button on a narrow window, the clock-skew toast, the delete-chat and rename-chat
// dialogs (their failures, a double click, what a rename without a contact does), the chat
// search showing the list from its top, the chat list's menu (its failures, shown in the toast
// line, and a touch held to open it) and the menu drawer.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { events, type Reply, useTransport } from "../api/transport";
import { AppShell } from "../app/AppShell";
import { LocaleProvider } from "../app/LocaleProvider";
import { LONG_PRESS_MS } from "../components/longPress";
import { directChat, muteAudio, ok, unlockedAnswer, until, windowWidth } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Row = Record<string, unknown>;
type Held = { cmd: string; args: unknown; answer: (reply: Reply) => void };

const alice = { local_id: "c1", display_name: "Alice", trust_status: "verified", public_key: "ka" };

let host: HTMLDivElement;
let root: Root;
let chats: Row[];
let sent: [string, unknown][];
// Commands whose answers the test gives itself.
let holding: Set<string>;
let held: Held[];

let contacts: Row[];
const answer = (cmd: string) => unlockedAnswer(cmd, { contacts, chats });

async function release(cmd: string, reply: Reply) {
  const call = held.find((h) => h.cmd === cmd);
  expect(call, cmd).toBeDefined();
  held = held.filter((h) => h !== call);
  await act(async () => call!.answer(reply));
}

const layout = () => host.querySelector("[data-testid=main-layout]") as HTMLElement | null;
const row = (id: string) => host.querySelector("[data-testid=chat-list] [data-chat-id=" + id + "]") as HTMLElement | null;
const dialog = () => host.querySelector(".modal[role=dialog]") as HTMLElement | null;
const button = (scope: ParentNode, label: string) =>
  [...scope.querySelectorAll("button")].find((b) => b.textContent?.trim() === label) as HTMLButtonElement | undefined;
const toast = () => host.querySelector(".toast.feature-toast")?.textContent ?? null;
const count = (cmd: string) => sent.filter(([c]) => c === cmd).length;

// A finger's pointer event at (20, 30).
function touch(type: string, target: Element) {
  const event = new MouseEvent(type, { bubbles: true, cancelable: true, clientX: 20, clientY: 30 });
  Object.defineProperty(event, "pointerType", { value: "touch" });
  target.dispatchEvent(event);
}

async function mount() {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(createElement(LocaleProvider, null, createElement(AppShell))));
  await until("the main layout", () => layout() !== null);
}

async function openMenu(id: string, item: string) {
  await until("row " + id, () => row(id) !== null);
  await act(async () => row(id)!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 20, clientY: 20 })));
  const entry = button(host, item);
  expect(entry, item).toBeDefined();
  await act(async () => entry!.click());
}

beforeEach(() => {
  contacts = [alice];
  chats = [directChat("chat1", ["c1"])];
  sent = [];
  holding = new Set();
  held = [];
  muteAudio();
  windowWidth(false);
  useTransport({
    call: (cmd, args) => {
      sent.push([cmd, args]);
      if (holding.has(cmd)) {
        return new Promise<Reply>((resolve) => held.push({ cmd, args, answer: resolve }));
      }
      return Promise.resolve(answer(cmd));
    },
    reconnect: async () => {},
    insideShell: false,
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  act(() => root.unmount());
  host.remove();
});

describe("an empty chat list", () => {
  it.each<[string, boolean, string]>([
    ["on a narrow window the main panel comes forward with the add-contact page", true, "mobile-main"],
    ["on a wide window the add-contact page shows beside the list", false, "desktop-shell"],
  ])("%s", async (_what, isNarrow, shellClass) => {
    windowWidth(isNarrow);
    chats = [];
    await mount();
    const empty = host.querySelector(".contacts-empty") as HTMLElement;
    expect(empty).not.toBeNull();
    await act(async () => button(empty, "Add contact")!.click());
    expect(layout()!.classList.contains(shellClass)).toBe(true);
    expect(host.querySelector("[data-testid=add-contact-page]")).not.toBeNull();
  });
});

describe("the clock-skew toast", () => {
  it.each<[string, unknown, string | null]>([
    ["a fraction of a second shows nothing", -0.4, null],
    ["a negative offset shows its size, rounded", -37.6, "38"],
    ["a positive offset", 12.2, "12"],
    ["half a second rounds up", 0.5, "1"],
    ["zero", 0, null],
    ["not a number", NaN, null],
    ["infinity", Infinity, null],
    ["a text", "37", null],
    ["nothing", null, null],
  ])("%s", async (_what, payload, seconds) => {
    await mount();
    await act(async () => events.dispatch("clock-skew-warning", payload));
    const shown = toast();
    if (seconds === null) {
      expect(shown).toBeNull();
    } else {
      expect(shown).toContain("about " + seconds + " s off");
    }
  });

  it("stays 15 s after the latest warning, each warning restarting the time", async () => {
    await mount();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => events.dispatch("clock-skew-warning", 20));
    await act(async () => void vi.advanceTimersByTime(10_000));
    await act(async () => events.dispatch("clock-skew-warning", -30));
    expect(toast()).toContain("about 30 s off");
    // 20 s after the first warning, 10 s after the second: still shown.
    await act(async () => void vi.advanceTimersByTime(10_000));
    expect(toast()).toContain("about 30 s off");
    await act(async () => void vi.advanceTimersByTime(5_001));
    expect(toast()).toBeNull();
    expect(host.querySelectorAll(".toast").length).toBe(0);
  });
});

describe("the delete-chat dialog", () => {
  it("shows a failure in the dialog, sends one delete for a double click, and closes once it worked", async () => {
    holding.add("delete_chat");
    await mount();
    await openMenu("chat1", "Delete chat");
    const confirm = button(dialog()!, "Delete chat")!;
    expect(confirm.className).toBe("btn-destructive");
    await act(async () => {
      confirm.click();
      confirm.click();
    });
    expect(count("delete_chat")).toBe(1);
    expect(confirm.disabled).toBe(true);
    // The backend's own wording is not shown: the dialog says it in the page's language.
    await release("delete_chat", { ok: false, error: { code: "internal", message: "database is locked" } });
    expect(dialog()!.querySelector(".error")?.textContent).toBe("Could not delete the chat");
    expect(confirm.disabled).toBe(false);
    await act(async () => confirm.click());
    await release("delete_chat", { ok: false, error: "arguments could not be read" });
    expect(dialog()!.querySelector(".error")?.textContent).toBe("Could not delete the chat");
    // The chat was selected: after the delete none is, and the list is read again.
    chats = [];
    const listsBefore = count("list_chats");
    await act(async () => confirm.click());
    await release("delete_chat", ok(null));
    expect(dialog()).toBeNull();
    expect(sent.filter(([c]) => c === "delete_chat").map(([, a]) => a)).toEqual([
      { chatId: "chat1" },
      { chatId: "chat1" },
      { chatId: "chat1" },
    ]);
    await until("the list read again", () => count("list_chats") > listsBefore);
    await until("the chat gone", () => row("chat1") === null);
  });
});

describe("a delete that answers after its dialog was closed", () => {
  it("leaves the dialog opened since for another chat as it is", async () => {
    chats = [directChat("chat1", ["c1"]), directChat("chat2", ["c1"], { title: "Second" })];
    holding.add("delete_chat");
    await mount();
    await openMenu("chat1", "Delete chat");
    await act(async () => button(dialog()!, "Delete chat")!.click());
    // Closed with the backdrop while the delete runs, then the second chat's dialog is opened.
    await act(async () => (host.querySelector(".modal-backdrop") as HTMLElement).click());
    expect(dialog()).toBeNull();
    await openMenu("chat2", "Delete chat");
    await release("delete_chat", ok(null));
    expect(dialog()).not.toBeNull();
    expect(button(dialog()!, "Delete chat")!.disabled).toBe(false);
  });
});

describe("the rename-chat dialog", () => {
  it.each<[string, Reply, string]>([
    ["a command failure shows the dialog's text, not the backend's wording", { ok: false, error: { code: "internal", message: "name taken" } }, "Could not rename the chat"],
    ["an error without a message shows the dialog's text", { ok: false, error: { code: "internal", message: "" } }, "Could not rename the chat"],
    ["a plain text failure shows the dialog's text", { ok: false, error: "invalid args" }, "Could not rename the chat"],
  ])("%s, and the dialog stays usable", async (_what, reply, shown) => {
    holding.add("rename_contact");
    await mount();
    await openMenu("chat1", "Rename");
    const save = button(dialog()!, "Save")!;
    // Enter pressed twice before the dialog redraws renames once.
    const field = dialog()!.querySelector("input") as HTMLInputElement;
    await act(async () => {
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    expect(count("rename_contact")).toBe(1);
    expect(save.disabled).toBe(true);
    await release("rename_contact", reply);
    expect(dialog()!.querySelector(".error")?.textContent).toBe(shown);
    expect(save.disabled).toBe(false);
    await act(async () => save.click());
    await release("rename_contact", ok(null));
    expect(dialog()).toBeNull();
    expect(sent.filter(([c]) => c === "rename_contact").map(([, a]) => a)).toEqual([
      { contactId: "c1", displayName: "Alice" },
      { contactId: "c1", displayName: "Alice" },
    ]);
  });

  it("does nothing for a chat without a member contact", async () => {
    chats = [directChat("chat1", ["c1"]), directChat("lost", ["gone"], { title: "Old chat" })];
    await mount();
    await openMenu("lost", "Rename");
    const field = dialog()!.querySelector("input") as HTMLInputElement;
    expect(field.value).toBe("");
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(field, "New name");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const refreshes = count("get_app_status");
    await act(async () => button(dialog()!, "Save")!.click());
    expect(count("rename_contact")).toBe(0);
    expect(count("get_app_status")).toBe(refreshes);
    expect(dialog()).not.toBeNull();
    expect(button(dialog()!, "Save")!.disabled).toBe(false);
  });
});

describe("the chat search", () => {
  it("shows the list from its top when it opens and when its query changes", async () => {
    chats = Array.from({ length: 40 }, (_, i) => directChat("chat" + i, ["c1"], { title: "Chat " + i }));
    await mount();
    const list = () => host.querySelector("[data-testid=chat-list]") as HTMLElement;
    await until("the list", () => list() !== null);
    list().scrollTop = 900;
    await act(async () => (host.querySelector(".sidebar-search-toggle") as HTMLElement).click());
    expect(list().scrollTop).toBe(0);
    list().scrollTop = 700;
    const field = host.querySelector(".chat-search") as HTMLInputElement;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(field, "Chat 1");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(list().scrollTop).toBe(0);
    // Anything else leaves the position alone.
    list().scrollTop = 300;
    await act(async () => events.dispatch("clock-skew-warning", 5));
    expect(list().scrollTop).toBe(300);
  });
});

describe("the compact request list", () => {
  it("marks each request's avatar online or offline", async () => {
    contacts = [
      alice,
      { local_id: "c2", display_name: "Carol", trust_status: "pending", presence_status: "online", fingerprint: "f".repeat(64) },
      { local_id: "c3", display_name: "Dave", trust_status: "pending", presence_status: "offline", fingerprint: "e".repeat(64) },
    ];
    await mount();
    await until("the requests", () => host.querySelectorAll(".compact-request-item").length === 2);
    const dots = [...host.querySelectorAll(".compact-request-item")].map((item) => [
      item.querySelector(".request-name")?.textContent,
      item.querySelector(".chat-row-presence")?.className,
      item.querySelector(".request-id")?.textContent,
    ]);
    expect(dots).toEqual([
      ["Carol", "chat-row-presence online", "f".repeat(12) + "..." + "f".repeat(8)],
      ["Dave", "chat-row-presence offline", "e".repeat(12) + "..." + "e".repeat(8)],
    ]);
  });
});

describe("the chat list's menu", () => {
  it.each<[string, string, string, string]>([
    ["a failed pin", "Pin", "set_chat_pinned", "Could not pin the chat"],
    ["a failed block", "Block", "block_contact", "The action failed. Please try again."],
  ])("%s is shown in the toast line and logged, and the list is not read again", async (_what, item, cmd, shown) => {
    holding.add(cmd);
    const log = vi.spyOn(console, "warn").mockImplementation(() => {});
    await mount();
    await until("row chat1", () => row("chat1") !== null);
    await act(async () => row("chat1")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 20, clientY: 20 })));
    const items = [...host.querySelectorAll(".chat-list-menu .chat-context-menu-item")];
    expect(items.map((b) => b.textContent)).toEqual(["Pin", "Rename", "Block", "Delete chat"]);
    for (const b of items) {
      expect(b.querySelector("svg")?.getAttribute("width")).toBe("15");
    }
    await act(async () => button(host, item)!.click());
    const lists = count("list_chats");
    await release(cmd, { ok: false, error: { code: "internal", message: "database is locked" } });
    expect(log.mock.calls.map(([text]) => text)).toContain("[halvo] " + cmd + " failed (internal): database is locked");
    expect(count("list_chats")).toBe(lists);
    expect(toast()).toBe(shown);
    expect(dialog()).toBeNull();
    expect(host.querySelector(".chat-list-menu")).toBeNull();
  });

  it("stays open through the mouse events that follow the lift of a touch held to open it", async () => {
    chats.push(directChat("chat2", ["c1"]));
    await mount();
    await until("row chat2", () => row("chat2") !== null);
    const target = row("chat2")!;
    const menu = () => host.querySelector(".chat-list-menu");
    const shown = () => host.querySelector("[data-testid=chat-view]")?.getAttribute("data-chat-id") ?? null;
    const before = shown();
    expect(before).not.toBe("chat2");
    vi.useFakeTimers();
    await act(async () => {
      touch("pointerdown", target);
      vi.advanceTimersByTime(LONG_PRESS_MS + 10);
    });
    expect(menu()).not.toBeNull();
    // The lift, then the mouse events the browser derives from the touch, on the row.
    await act(async () => {
      touch("pointerup", target);
      for (const type of ["mousedown", "mouseup", "click"]) {
        target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, clientX: 20, clientY: 30 }));
      }
    });
    expect(menu()).not.toBeNull();
    expect(shown()).toBe(before);
    // The next touch outside closes it.
    await act(async () => touch("pointerdown", layout()!));
    expect(menu()).toBeNull();
  });
});

describe("the menu drawer", () => {
  const bob = { local_id: "c2", display_name: "Bob", trust_status: "pending", public_key: "kb", fingerprint: "ab".repeat(16) };
  const openDrawer = async () => {
    await act(async () => (host.querySelector(".hamburger") as HTMLElement).click());
    const drawer = host.querySelector("aside.sidebar.menu-sidebar") as HTMLElement;
    expect(drawer).not.toBeNull();
    return drawer;
  };

  it("lists the incoming requests in full; an accepted one reads the lists again and the drawer stays", async () => {
    contacts = [alice, bob];
    await mount();
    const drawer = await openDrawer();
    const card = drawer.querySelector(".contact-requests .request-card[data-contact-id=c2]") as HTMLElement;
    expect(card.querySelector(".request-name")?.textContent).toBe("Bob");
    const refreshes = count("list_contacts");
    contacts = [alice, { ...bob, trust_status: "verified" }];
    await act(async () => button(card, "Accept")!.click());
    expect(sent.filter(([c]) => c === "accept_contact_request").map(([, a]) => a)).toEqual([{ contactId: "c2" }]);
    await until("the lists read again", () => count("list_contacts") > refreshes);
    await until("the request gone", () => host.querySelector(".menu-sidebar .request-card") === null);
    expect(host.querySelector(".menu-sidebar")).not.toBeNull();
  });

  it("closes with its close button, and after an entry that opens a page", async () => {
    await mount();
    let drawer = await openDrawer();
    expect(drawer.querySelector(".contact-requests")).toBeNull();
    const close = drawer.querySelector(".menu-sidebar-header .menu-close") as HTMLButtonElement;
    expect(close.getAttribute("aria-label")).toBe("Close");
    await act(async () => close.click());
    expect(host.querySelector(".menu-sidebar")).toBeNull();
    expect(host.querySelector(".hamburger")).not.toBeNull();
    drawer = await openDrawer();
    expect([...drawer.querySelectorAll(".menu-drawer button")].map((b) => b.textContent?.trim())).toEqual(["My profile", "Contacts", "Security", "Notifications", "My devices", "Network", "Interface", "About", "Lock", "Quit"]);
    await act(async () => button(drawer, "Contacts")!.click());
    expect(host.querySelector(".menu-sidebar")).toBeNull();
    expect(host.querySelector("[data-testid=contacts-page]")).not.toBeNull();
  });
});
