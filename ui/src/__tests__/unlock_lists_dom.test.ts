// @vitest-environment jsdom
// The unlock over a scripted backend, with the lists' answers held back: the layout that comes
// up at the unlock shows neither the empty profile's texts nor the blank chat pane until the
// lists have been read, then the rows; a profile whose lists are empty says so once they are read.
// The contacts are asked only once the chats have arrived; the rows take their names and trust
// marks from the chats, and the photos, presence and the opened chat come with the contacts.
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
let held: { cmd: string; go: () => void }[];
let asked: string[];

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
    asked.push(cmd);
    const reply = unlockedAnswer(cmd, lists);
    return new Promise((resolve) => held.push({ cmd, go: () => resolve(reply) }));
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
  await until("the chats asked for", () => held.length > 0);
}

// Answers the held request for `cmd`, once it has been asked.
async function release(cmd: string) {
  await until(cmd + " asked for", () => held.some((h) => h.cmd === cmd));
  const at = held.findIndex((h) => h.cmd === cmd);
  const [request] = held.splice(at, 1);
  await act(async () => request.go());
}

async function releaseBoth() {
  await release("list_chats");
  await release("list_contacts");
}

const text = (selector: string) => host.querySelector(selector)?.textContent ?? null;

beforeEach(async () => {
  locked = true;
  held = [];
  asked = [];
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
    await releaseBoth();
    await until("the row", () => has("[data-testid=chat-list] [data-chat-id=chat1]"));
    await until("the open chat", () => host.querySelector("[data-testid=chat-view]")?.getAttribute("data-chat-id") === "chat1");
    expect(host.querySelector("[data-chat-id=chat1] .chat-row-title-text")?.textContent).toBe("Alice");
    expect(has(".contacts-empty")).toBe(false);
  });

  it("says that a profile has no chats once its empty lists are read", async () => {
    lists = { contacts: [], chats: [] };
    await unlock();
    expect(has(".contacts-empty")).toBe(false);
    await releaseBoth();
    await until("the empty profile's texts", () => has(".contacts-empty") && has(".blank-state"));
  });

  it("draws the rows from the chats alone, asks the contacts after them, and opens the chat with the contacts", async () => {
    const photo = "AAAA";
    lists = {
      contacts: [
        { local_id: "c1", display_name: "Alice", trust_status: "verified", public_key: "ka", presence_status: "online", peer_avatar_jpeg_base64: photo },
        { local_id: "c2", display_name: "Bo", trust_status: "unverified", public_key: "kc", presence_status: "offline" },
      ],
      chats: [
        directChat("chat1", ["c1"], { peer_display_name: "Alice", peer_trust_status: "verified", peer_has_avatar: true }),
        directChat("chat2", ["c2"], { peer_display_name: "Bo", peer_trust_status: "unverified", peer_has_avatar: false }),
      ],
    };
    await unlock();
    expect(asked).toEqual(["list_chats"]);
    await release("list_chats");
    await until("the rows", () => has("[data-chat-id=chat1]") && has("[data-chat-id=chat2]"));
    // Before the contacts: the contacts are asked now, and not earlier.
    await until("the contacts asked for", () => asked.includes("list_contacts"));
    expect(asked).toEqual(["list_chats", "list_contacts"]);
    // The right names and trust marks at once.
    expect(text("[data-chat-id=chat1] .chat-row-title-text")).toBe("Alice");
    expect(text("[data-chat-id=chat2] .chat-row-title-text")).toBe("Bo");
    expect(has("[data-chat-id=chat1] .verified-tick")).toBe(true);
    expect(has("[data-chat-id=chat2] .verified-tick")).toBe(false);
    // A contact with a photo: an empty avatar, not the initial the photo would replace; one
    // without: its initial, as it stays. No presence is claimed yet.
    expect(text("[data-chat-id=chat1] .chat-row-avatar .avatar")).toBe("");
    expect(has("[data-chat-id=chat1] .chat-row-avatar img")).toBe(false);
    expect(text("[data-chat-id=chat2] .chat-row-avatar .avatar")).toBe("B");
    for (const id of ["chat1", "chat2"]) {
      expect(host.querySelector(`[data-chat-id=${id}] .chat-row-presence`)?.className).toBe("chat-row-presence waiting");
    }
    // The opened chat waits for the contacts.
    expect(has("[data-testid=chat-view]")).toBe(false);
    expect(has(".blank-state")).toBe(false);

    await release("list_contacts");
    await until("the open chat", () => host.querySelector("[data-testid=chat-view]")?.getAttribute("data-chat-id") === "chat1");
    expect(host.querySelector("[data-chat-id=chat1] .chat-row-avatar img")?.getAttribute("src")).toBe("data:image/jpeg;base64," + photo);
    expect(host.querySelector("[data-chat-id=chat1] .chat-row-presence")?.className).toBe("chat-row-presence online");
    expect(host.querySelector("[data-chat-id=chat2] .chat-row-presence")?.className).toBe("chat-row-presence offline");
    expect(text("[data-chat-id=chat1] .chat-row-title-text")).toBe("Alice");
    expect(has("[data-chat-id=chat1] .verified-tick")).toBe(true);

    // A later full refresh (here on a resume) asks for both lists at once, as before.
    asked = [];
    await act(async () => {
      window.dispatchEvent(new Event("halvo-native-background"));
      window.dispatchEvent(new Event("halvo-native-resume"));
    });
    await until("both lists asked for", () => asked.length === 2);
    expect(held.map((h) => h.cmd).sort()).toEqual(["list_chats", "list_contacts"]);
    await release("list_contacts");
    await release("list_chats");
    await until("the refresh settled", () => held.length === 0);
    expect(host.querySelector("[data-chat-id=chat1] .chat-row-presence")?.className).toBe("chat-row-presence online");
  });
});
