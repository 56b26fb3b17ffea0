// @vitest-environment jsdom
// The unlock over a scripted backend, with the lists' answers held back: the layout that comes
// up at the unlock shows neither the empty profile's texts nor the blank chat pane until the
// lists have been read, then the rows; a profile whose lists are empty says so once they are read.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type Reply, useTransport } from "../api/transport";
import { AppShell } from "../app/AppShell";
import { LocaleProvider } from "../app/LocaleProvider";
import { directChat, ok, unlockedAnswer, until } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
let locked: boolean;
let lists: { contacts: unknown[]; chats: unknown[] };
let held: (() => void)[];

function answer(cmd: string): Reply | Promise<Reply> {
  if (cmd === "get_app_status" && locked) {
    return ok({ initialized: true, locked: true, profile_display_name: "Bob" });
  }
  if (cmd === "get_version_info") {
    return ok({ app_version: "1.0.0" });
  }
  if (cmd === "list_local_profiles") {
    return ok([{ id: "p1", display_name: "Bob", active: true }]);
  }
  if (cmd === "unlock_profile") {
    locked = false;
    return ok({ public_id: "me", display_name: "Bob", public_key: "kb" });
  }
  if (cmd === "list_chats" || cmd === "list_contacts") {
    const reply = unlockedAnswer(cmd, lists);
    return new Promise((resolve) => held.push(() => resolve(reply)));
  }
  return unlockedAnswer(cmd, lists);
}

const has = (selector: string) => host.querySelector(selector) !== null;

async function unlock() {
  await until("the unlock form", () => has("#auth-password"));
  const field = host.querySelector<HTMLInputElement>("#auth-password")!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, "pw");
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => host.querySelector("form.auth-form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
  await until("the layout", () => has("[data-testid=main-layout]"));
  await until("the lists asked for", () => held.length === 2);
}

async function release() {
  await act(async () => {
    for (const go of held.splice(0)) {
      go();
    }
  });
}

beforeEach(async () => {
  locked = true;
  held = [];
  useTransport({ call: async (cmd) => answer(cmd), reconnect: async () => {}, insideShell: false });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(createElement(LocaleProvider, null, createElement(AppShell))));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("the layout after an unlock", () => {
  it("shows no empty-profile texts and no blank pane before the lists, then the rows and the chat", async () => {
    lists = {
      contacts: [{ local_id: "c1", display_name: "Alice", trust_status: "verified", public_key: "ka" }],
      chats: [directChat("chat1", ["c1"])],
    };
    await unlock();
    expect(has(".contacts-empty")).toBe(false);
    expect(has(".blank-state")).toBe(false);
    expect(has("[data-testid=chat-list]")).toBe(false);
    await release();
    await until("the row", () => has("[data-testid=chat-list] [data-chat-id=chat1]"));
    await until("the open chat", () => host.querySelector("[data-testid=chat-view]")?.getAttribute("data-chat-id") === "chat1");
    expect(host.querySelector("[data-chat-id=chat1] .chat-row-title-text")?.textContent).toBe("Alice");
    expect(has(".contacts-empty")).toBe(false);
  });

  it("says that a profile has no chats once its empty lists are read", async () => {
    lists = { contacts: [], chats: [] };
    await unlock();
    expect(has(".contacts-empty")).toBe(false);
    await release();
    await until("the empty profile's texts", () => has(".contacts-empty") && has(".blank-state"));
  });
});
