// @vitest-environment jsdom
// The open chat's contact kept fresh, over a scripted backend and fake timers: which chats ask
// for presence (and nothing else), when the lists are refreshed after a presence answer, and how
// moving between chats cancels what is waiting.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatRowData, ContactData } from "../screens/main/display";
import { PRESENCE_REFRESH_DELAY_MS, useContactFreshness } from "../screens/chat/contactFreshness";
import type { Reply } from "../api/transport";
import { type Backend, type DocumentRoot, documentRoot, scriptedBackend } from "./dom_harness";

let backend: Backend;
let page: DocumentRoot;
let refreshes: number;

const contact = (id: string, trust: string, peer = "peer-" + id): ContactData =>
  ({ local_id: id, trust_status: trust, peer_id: peer }) as ContactData;
const chatOf = (c: ContactData | null, self = false): ChatRowData =>
  ({ id: "chat-" + (c?.local_id ?? "self"), chat_type: "direct", is_self_chat: self }) as ChatRowData;

function Probe(props: { chat: ChatRowData | null; contact: ContactData | null }) {
  useContactFreshness(props.contact, async () => {
    refreshes++;
  });
  return null;
}

async function wait(ms: number) {
  await act(async () => void vi.advanceTimersByTime(ms));
}
// Shows the chat and lets the frames after it pass, after which the presence is asked for.
async function show(c: ContactData | null, self = false) {
  await page.render(createElement(Probe, { chat: chatOf(c, self), contact: c }));
  await wait(40);
}
const asked = (cmd: string) => backend.sent.filter(([sent]) => sent === cmd);
const others = () => backend.sent.filter(([cmd]) => cmd !== "refresh_contact_presence");
async function answerPresence(reply: Reply) {
  while (backend.calls.some((c) => c.cmd === "refresh_contact_presence")) {
    await backend.answer("refresh_contact_presence", reply);
  }
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  refreshes = 0;
  backend = scriptedBackend();
  page = documentRoot();
});
afterEach(() => {
  page.remove();
  vi.useRealTimers();
});

describe("contact freshness", () => {
  const chats: [string, ContactData | null, boolean, boolean][] = [
    ["a verified contact", contact("a", "verified"), false, true],
    ["an unverified contact", contact("a", "unverified"), false, false],
    ["a pending request", contact("a", "pending"), false, false],
    ["a blocked contact", contact("a", "blocked"), false, false],
    ["the self chat", null, true, false],
  ];
  it.each(chats)("%s", async (_what, c, self, asks) => {
    await show(c, self);
    expect(asked("refresh_contact_presence")).toEqual(asks ? [["refresh_contact_presence", { contactId: "a" }]] : []);
    await answerPresence({ ok: true, value: null });
    await wait(PRESENCE_REFRESH_DELAY_MS - 1);
    expect(refreshes).toBe(0);
    await wait(1);
    expect(refreshes).toBe(asks ? 1 : 0);
    // Nothing the program has no command for (an avatar or profile-card sync) is asked.
    expect(others()).toEqual([]);
  });

  it("refreshes the lists only after a presence answer that succeeded", async () => {
    await show(contact("a", "verified"));
    await answerPresence({ ok: false, error: { code: "internal", message: "no node" } });
    await wait(PRESENCE_REFRESH_DELAY_MS * 2);
    expect(refreshes).toBe(0);
  });

  it("asks again when the contact's peer id or trust changes, and leaving cancels the refresh", async () => {
    await show(contact("a", "unverified"));
    await show(contact("a", "verified"));
    await show(contact("a", "verified", "peer-new"));
    expect(asked("refresh_contact_presence")).toHaveLength(2);
    await answerPresence({ ok: true, value: null });
    await show(contact("b", "unverified"));
    await wait(PRESENCE_REFRESH_DELAY_MS);
    expect(refreshes).toBe(0);
  });
});
