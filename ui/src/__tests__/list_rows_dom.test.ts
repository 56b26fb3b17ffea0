// @vitest-environment jsdom
// The chat list and the contacts page in a document: both hold a bounded number of rows however
// many entries they have, and a touch held on a row opens its menu at the press point while the
// click that ends that press neither opens a chat nor selects one.
import { act, createElement, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocaleProvider } from "../app/LocaleProvider";
import { LONG_PRESS_MS } from "../components/longPress";
import { ContactsPage } from "../screens/contacts/ContactsPage";
import { ChatList } from "../screens/main/ChatList";
import type { ChatRowData, ContactData } from "../screens/main/display";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const COUNT = 3000;
const contacts: ContactData[] = [
  { local_id: "self", display_name: "Me", is_self: true, trust_status: "verified" },
  ...Array.from({ length: COUNT }, (_, i) => ({
    local_id: "c" + i,
    display_name: "Contact " + String(i).padStart(4, "0"),
    trust_status: "unverified",
  })),
];
const chats: ChatRowData[] = Array.from({ length: COUNT }, (_, i) => ({
  id: "chat" + i,
  chat_type: "direct",
  member_contact_ids: ["c" + i],
  unread_count: 0,
}));

type Seen = { menus: [number, number][]; opened: string[] };
type Case = {
  view: (seen: Seen) => ReactElement;
  // The first row other than oneself, and the id its click opens.
  row: (host: HTMLElement) => Element;
  rowId: string;
  // Where the row's menu opened, if it did.
  menuAt: (host: HTMLElement, seen: Seen) => [number, number] | null;
};

const lists: [string, Case][] = [
  [
    "chat list",
    {
      view: (seen) =>
        createElement(ChatList, {
          chats,
          contacts,
          selectedChatId: null,
          ownName: "Me",
          onSelect: (id: string) => seen.opened.push(id),
          onContextMenu: (_chat: ChatRowData, x: number, y: number) => seen.menus.push([x, y]),
        }),
      row: (host) => host.querySelector("[data-chat-id=chat0]")!,
      rowId: "chat0",
      menuAt: (_host, seen) => seen.menus[seen.menus.length - 1] ?? null,
    },
  ],
  [
    "contacts page",
    {
      view: (seen) =>
        createElement(ContactsPage, {
          contacts,
          pending: [],
          showBack: false,
          onBack: () => {},
          onRefresh: async () => {},
          onOpenChat: (id: string) => seen.opened.push(id),
          onAdd: () => {},
        }),
      row: (host) => host.querySelector("[data-contact-id=c0] .contact-row-body")!,
      rowId: "c0",
      // The page's own floating menu, placed at the press point.
      menuAt: (host) => {
        const menu = host.querySelector<HTMLElement>(".chat-context-menu");
        return menu ? [parseFloat(menu.style.left), parseFloat(menu.style.top)] : null;
      },
    },
  ],
];

function pointer(type: string, target: Element, x: number, y: number, pointerType: string) {
  const event = new MouseEvent(type, { bubbles: true, clientX: x, clientY: y });
  Object.defineProperty(event, "pointerType", { value: pointerType });
  target.dispatchEvent(event);
}

describe.each(lists)("%s", (_, list) => {
  let host: HTMLDivElement;
  let root: Root;
  let seen: Seen;

  beforeEach(() => {
    vi.useFakeTimers();
    seen = { menus: [], opened: [] };
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root.render(createElement(LocaleProvider, null, list.view(seen))));
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.useRealTimers();
  });

  it("holds a bounded number of rows for " + COUNT + " entries", () => {
    const rows = host.querySelectorAll(".virtual-row").length;
    expect(rows).toBeGreaterThan(0);
    expect(rows).toBeLessThan(64);
  });

  it.each<[string, string, number, number, boolean]>([
    ["a touch held past the limit opens the menu at the press point", "touch", LONG_PRESS_MS + 10, 0, true],
    ["a pen counts like a touch", "pen", LONG_PRESS_MS + 10, 0, true],
    ["a touch lifted early opens nothing", "touch", LONG_PRESS_MS - 100, 0, false],
    ["a touch that moves 9 px opens nothing", "touch", LONG_PRESS_MS + 10, 9, false],
    ["a mouse press is left to the right click", "mouse", 2000, 0, false],
  ])("%s", (_, kind, holdMs, moveBy, opens) => {
    const target = list.row(host);
    act(() => {
      pointer("pointerdown", target, 20, 30, kind);
      if (moveBy) {
        pointer("pointermove", target, 20 + moveBy, 30, kind);
      }
      vi.advanceTimersByTime(holdMs);
      pointer("pointerup", target, 20 + moveBy, 30, kind);
      target.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    });
    expect(list.menuAt(host, seen)).toEqual(opens ? [20, 30] : null);
    // The click that ends a press that opened the menu is swallowed; any other click acts.
    expect(seen.opened).toEqual(opens ? [] : [list.rowId]);
  });
});

describe("contacts page", () => {
  it("opens no menu for a touch held on the own row", () => {
    vi.useFakeTimers();
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    const seen: Seen = { menus: [], opened: [] };
    act(() => root.render(createElement(LocaleProvider, null, lists[1][1].view(seen))));
    const own = host.querySelector("[data-contact-id=self] .contact-row-body")!;
    act(() => {
      pointer("pointerdown", own, 5, 5, "touch");
      vi.advanceTimersByTime(LONG_PRESS_MS + 10);
    });
    expect(host.querySelector(".chat-context-menu")).toBeNull();
    act(() => root.unmount());
    host.remove();
    vi.useRealTimers();
  });
});

describe("contact rows", () => {
  const seenAt = "2026-03-04T05:06:07Z";
  let host: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    const few: ContactData[] = [
      { local_id: "self", display_name: "Me", is_self: true },
      { local_id: "on", display_name: "Ann", presence_status: "online", last_seen_at: seenAt },
      { local_id: "seen", display_name: "Bob", presence_status: "offline", last_seen_at: seenAt },
      { local_id: "never", display_name: "Cy", presence_status: "offline" },
    ];
    const view = createElement(ContactsPage, {
      contacts: few,
      pending: [],
      showBack: false,
      onBack: () => {},
      onRefresh: async () => {},
      onOpenChat: () => {},
      onAdd: () => {},
    });
    act(() => root.render(createElement(LocaleProvider, null, view)));
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });
  const line = (id: string) => host.querySelector("[data-contact-id=" + id + "] .contact-row-presence")?.textContent;

  it("say online, when the contact was last seen, or offline", () => {
    expect(line("on")).toBe("Online");
    expect(line("seen")).toMatch(/^Last seen .*2026/);
    expect(line("never")).toBe("Offline");
  });

  it("open the menu from the overflow button at its lower right corner, and oneself has none", () => {
    expect(host.querySelector("[data-contact-id=self] .contact-row-overflow")).toBeNull();
    const button = host.querySelector<HTMLElement>("[data-contact-id=seen] .contact-row-overflow")!;
    expect(button.getAttribute("aria-label")).toBe("Contact actions");
    button.getBoundingClientRect = () => ({ left: 100, top: 40, right: 124, bottom: 64, width: 24, height: 24 }) as DOMRect;
    act(() => button.click());
    const menu = host.querySelector<HTMLElement>(".chat-context-menu")!;
    expect([parseFloat(menu.style.left), parseFloat(menu.style.top)]).toEqual([124, 64]);
  });
});
