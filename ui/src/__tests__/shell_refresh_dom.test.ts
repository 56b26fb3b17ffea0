// @vitest-environment jsdom
// The shell in a document over a scripted backend: after an event that refreshes the lists, the
// chat list shows what the backend's list now says about a row, even when only its preview, its
// newest message's time or its failed count changed (the row's id, unread count, title and type,
// and the order, stay the same); and a chat picked in the list is shown with its page, the list's
// selection following, or not shown when the user goes back to the open chat first, and never
// shown over a later move of the selection.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { events, type Reply, useTransport } from "../api/transport";
import { AppShell } from "../app/AppShell";
import { LocaleProvider } from "../app/LocaleProvider";
import { directChat, ok, unlockedAnswer, until } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Row = Record<string, unknown>;

const contact = { local_id: "c1", display_name: "Alice", trust_status: "verified", public_key: "ka" };
const other = { local_id: "c2", display_name: "Carol", trust_status: "verified", public_key: "kc" };
const firstRow: Row = directChat("chat1", ["c1"]);

let host: HTMLDivElement;
let root: Root;
let chatRow: Row;
let otherListed = true;
const otherRow: Row = { ...firstRow, id: "chat2", member_contact_ids: ["c2"], updated_at: "2026-01-01T09:00:00Z" };
// Page answers held back by a test until it releases them.
let holdPages = false;
let heldPages: (() => void)[] = [];

function page(chatId: string): unknown[] {
  return [
    {
      message_id: chatId + "-m1",
      chat_id: chatId,
      sender_public_key: chatId === "chat1" ? "ka" : "kc",
      direction: "inbound",
      text: "newest of " + chatId,
      status: "read",
      created_at: "2026-01-01T10:00:00Z",
      display_at: "2026-01-01T10:00:00Z",
    },
  ];
}

function answer(cmd: string, args: unknown): Reply | Promise<Reply> {
  if (cmd === "get_chat_messages_page") {
    const reply = ok(page(String((args as { chatId?: string }).chatId)));
    return holdPages ? new Promise((resolve) => heldPages.push(() => resolve(reply))) : reply;
  }
  return unlockedAnswer(cmd, { contacts: [contact, other], chats: otherListed ? [chatRow, otherRow] : [chatRow] });
}

const row = (id = "chat1") => host.querySelector("[data-testid=chat-list] [data-chat-id=" + id + "]");
const paneChat = () => host.querySelector("[data-testid=chat-view]")?.getAttribute("data-chat-id") ?? null;
const paneTexts = () => [...host.querySelectorAll("[data-testid=message-list] .message-text")].map((n) => n.textContent);
const text = (selector: string) => row()?.querySelector(selector)?.textContent ?? null;

beforeEach(async () => {
  chatRow = { ...firstRow };
  holdPages = false;
  heldPages = [];
  otherListed = true;
  useTransport({ call: async (cmd, args) => answer(cmd, args), reconnect: async () => {}, insideShell: false });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(createElement(LocaleProvider, null, createElement(AppShell))));
  await until("the chat list", () => row() !== null);
  // The newest chat (chat1) is opened with its page.
  await until("the open chat", () => paneChat() === "chat1" && paneTexts().includes("newest of chat1"));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("the shell's light refresh", () => {
  // The event, what the backend's row says afterwards, and what the row then shows.
  it.each<[string, string, Row, string, string]>([
    ["a restore's inbox-changed (no message id) shows the restored newest message", "inbox-changed", { last_message_text: "are you there?", last_message_at: "2026-01-01T10:05:00Z" }, ".chat-row-subtitle", "are you there?"],
    ["an inbox-changed for a message in the open chat, read at once", "inbox-changed", { last_message_text: "hi Bob", updated_at: "2026-01-01T10:06:00Z" }, ".chat-row-subtitle", "hi Bob"],
    ["an outbox-changed that fails a message shows the failed badge", "outbox-changed", { failed_count: 1 }, ".chat-error-badge", "!"],
  ])("%s", async (_what, event, change, selector, shown) => {
    expect(text(".chat-row-subtitle")).toBe("No messages yet");
    chatRow = { ...chatRow, ...change };
    await act(async () => events.dispatch(event, { chatId: "chat1", messageId: null }));
    await until(selector + " to show " + shown, () => text(selector) === shown);
  });
});

describe("picking a chat", () => {
  it("shows the picked chat with its page, and the list's selection follows", async () => {
    await act(async () => (row("chat2") as HTMLElement).click());
    await until("chat2 in the pane", () => paneChat() === "chat2" && paneTexts().includes("newest of chat2"));
    await until("chat2 selected in the list", () => row("chat2")?.classList.contains("selected") === true);
    expect(row("chat1")?.classList.contains("selected")).toBe(false);
    // Drawn once with the new page: no row of the other chat stays.
    expect(paneTexts()).toEqual(["newest of chat2"]);
  });

  it("once the list followed, a later move of the selection shows that chat (the picked one was deleted)", async () => {
    await act(async () => (row("chat2") as HTMLElement).click());
    await until("chat2 selected in the list", () => row("chat2")?.classList.contains("selected") === true);
    otherListed = false;
    await act(async () => events.dispatch("inbox-changed", { chatId: "chat2", messageId: null }));
    await until("chat2 gone from the list", () => row("chat2") === null);
    await until("chat1 in the pane", () => paneChat() === "chat1" && paneTexts().includes("newest of chat1"));
  });

  // Every state of the document from the click on: the header's name with the pane's rows, and
  // whether the header menu is open. A state is what a frame could show (the observer runs after
  // each batch of changes, as a paint would).
  it.each<[string, boolean]>([
    ["with nothing open in the old chat", false],
    ["with the old chat's header menu open", true],
  ])("the pane never shows one chat's header with the other chat's rows or menu (%s)", async (_what, menuOpen) => {
    if (menuOpen) {
      await act(async () => (host.querySelector(".chat-header-menu-btn") as HTMLElement).click());
      expect(host.querySelector(".chat-header-menu")).not.toBeNull();
    }
    const names: Record<string, string> = { Alice: "chat1", Carol: "chat2" };
    const states: { chat: string | null; rows: string[]; menu: boolean }[] = [];
    const record = () => {
      const name = host.querySelector(".chat-header-name")?.textContent ?? "";
      states.push({ chat: names[name] ?? null, rows: paneTexts() as string[], menu: !!host.querySelector(".chat-header-menu") });
    };
    const watch = new MutationObserver(record);
    watch.observe(host, { subtree: true, childList: true, attributes: true, characterData: true });
    await act(async () => (row("chat2") as HTMLElement).click());
    await until("chat2 selected in the list", () => row("chat2")?.classList.contains("selected") === true);
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    watch.disconnect();
    record();
    for (const state of states) {
      expect(state.chat).not.toBeNull();
      for (const shown of state.rows) {
        expect(shown).toBe("newest of " + state.chat);
      }
      if (state.chat === "chat2") {
        expect(state.menu).toBe(false);
      }
    }
    expect(states.at(-1)).toEqual({ chat: "chat2", rows: ["newest of chat2"], menu: false });
  });

  it("going back to the open chat while the picked one is drawn ahead of the list keeps the open chat", async () => {
    holdPages = true;
    await act(async () => (row("chat2") as HTMLElement).click());
    // The moment the pane draws chat2 (before the list follows, a frame later), the user picks
    // the chat that is still selected.
    const back = new MutationObserver(() => {
      if (paneChat() === "chat2") {
        back.disconnect();
        (row("chat1") as HTMLElement).click();
      }
    });
    back.observe(host, { subtree: true, childList: true, attributes: true });
    await act(async () => heldPages.splice(0).forEach((release) => release()));
    // Past the frame and the timer after which the list would have followed the pick.
    await act(async () => new Promise((resolve) => setTimeout(resolve, 100)));
    back.disconnect();
    expect(paneChat()).toBe("chat1");
    expect(row("chat1")?.classList.contains("selected")).toBe(true);
    expect(row("chat2")?.classList.contains("selected")).toBe(false);
  });
});
