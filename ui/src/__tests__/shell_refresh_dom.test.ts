// @vitest-environment jsdom
// The shell in a document over a scripted backend: after an event that refreshes the lists, the
// chat list shows what the backend's list now says about a row, even when only its preview, its
// newest message's time or its failed count changed (the row's id, unread count, title and type,
// and the order, stay the same).
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { events, type Reply, useTransport } from "../api/transport";
import { AppShell } from "../app/AppShell";
import { LocaleProvider } from "../app/LocaleProvider";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Row = Record<string, unknown>;

const contact = { local_id: "c1", display_name: "Alice", trust_status: "verified", public_key: "ka" };
const firstRow: Row = {
  id: "chat1",
  chat_type: "direct",
  member_contact_ids: ["c1"],
  unread_count: 0,
  title: null,
  created_at: "2026-01-01T10:00:00Z",
  updated_at: "2026-01-01T10:00:00Z",
  failed_count: 0,
  last_message_text: null,
  last_message_at: null,
};

let host: HTMLDivElement;
let root: Root;
let chatRow: Row;

function answer(cmd: string): Reply {
  const ok = (value: unknown): Reply => ({ ok: true, value });
  switch (cmd) {
    case "get_app_status":
      return ok({ initialized: true, locked: false, p2p_node_status: "running", connected_peers: 1 });
    case "get_my_profile":
      return ok({ public_id: "me", display_name: "Bob", public_key: "kb" });
    case "list_contacts":
      return ok([contact]);
    case "list_chats":
      // A fresh parse each time, as the socket gives.
      return ok([JSON.parse(JSON.stringify(chatRow))]);
    case "get_chat_messages_page":
    case "get_chat_messages_delta":
    case "get_chat_message_states":
      return ok([]);
    default:
      return ok(null);
  }
}

async function until(what: string, cond: () => boolean, ms = 5000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) {
      throw new Error("timed out waiting for " + what);
    }
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
  }
}

const row = () => host.querySelector("[data-testid=chat-list] [data-chat-id=chat1]");
const text = (selector: string) => row()?.querySelector(selector)?.textContent ?? null;

beforeEach(async () => {
  chatRow = { ...firstRow };
  useTransport({ call: async (cmd) => answer(cmd), reconnect: async () => {}, insideShell: false });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(createElement(LocaleProvider, null, createElement(AppShell))));
  await until("the chat list", () => row() !== null);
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
