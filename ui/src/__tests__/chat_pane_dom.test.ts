// @vitest-environment jsdom
// The chat pane in a document over a scripted backend and fake timers: what its poll keeps after
// messages went away (elsewhere, or never stored because the send failed), retrying such a
// message, the coalesced transport reload on route changes of the chat's contact, and the list
// kept at its bottom when an on-screen keyboard resizes a narrow window's visual viewport.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { events, type Reply, useTransport } from "../api/transport";
import { LocaleProvider } from "../app/LocaleProvider";
import { documentRootForEachTest } from "./dom_harness";
import { windowWidth } from "./scriptedShell";
import type { MyProfile } from "../app/types";
import { formatDate } from "../components/dateFormat";
import { ChatPane } from "../screens/chat/ChatPane";
import type { Message } from "../screens/chat/messageModel";
import type { ChatRowData, ContactData } from "../screens/main/display";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const POLL_MS = 6000;
const profile = { public_id: "me", display_name: "Me", public_key: "OWN" } as MyProfile;
const ann = { local_id: "k1", trust_status: "verified", peer_id: "peer-ann", public_key: "ANN", display_name: "Ann" } as ContactData;
const chatOf = (id: string): ChatRowData => ({ id, chat_type: "direct", member_contact_ids: ["k1"] }) as ChatRowData;

const msg = (id: string, minute: number, over: Partial<Message> = {}): Message => {
  const at = new Date(Date.UTC(2026, 11, 28, 10, minute)).toISOString();
  return {
    message_id: id,
    local_id: id,
    chat_id: "c1",
    sender_public_key: "ANN",
    direction: "inbound",
    text: "text " + id,
    status: "delivered",
    created_at: at,
    display_at: at,
    received_at: at,
    quote: null,
    ...over,
  } as Message;
};
const statesOf = (list: Message[]) =>
  list.map((m) => ({ message_id: m.message_id, status: m.status, created_at: m.created_at, delivery_diagnostic: null }));

// What the backend answers; a command may also be given a reply that fails.
let page: Message[];
let states: ReturnType<typeof statesOf>;
let callLog: unknown[];
let failing: Set<string>;
let sent: [string, unknown][];
const dom = documentRootForEachTest();

const ok = (value: unknown): Reply => ({ ok: true, value });
function reply(cmd: string, args: Record<string, unknown>): Reply {
  if (failing.has(cmd)) {
    return { ok: false, error: { code: "internal", message: cmd + " failed" } };
  }
  switch (cmd) {
    case "get_chat_messages_page":
      return ok(args.beforeCreatedAt ? [] : page);
    case "get_chat_messages_delta":
      return ok([]);
    case "get_chat_message_states":
      return ok(states);
    case "list_call_log":
      return ok(callLog);
    case "get_chat_transport":
      return ok({ channel_state: "ready" });
    default:
      return ok(null);
  }
}

async function wait(ms: number) {
  await act(async () => void vi.advanceTimersByTime(ms));
}
async function show(chatId = "c1", chat: ChatRowData = chatOf(chatId), contacts: ContactData[] = [ann], own: MyProfile = profile) {
  await act(async () =>
    dom.root.render(
      createElement(
        LocaleProvider,
        null,
        createElement(ChatPane, {
          profile: own,
          chat,
          contacts,
          onRefresh: async () => {},
          onChatRead: () => {},
          markReadActive: false,
          showBack: false,
          onBack: () => {},
        }),
      ),
    ),
  );
  await wait(100);
}
// Types into the composer through React's value tracking, then presses Enter.
async function typeAndSend(text: string) {
  const field = dom.host.querySelector("textarea")!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
}
const shownIds = () => Array.from(dom.host.querySelectorAll("[data-message-id]")).map((el) => el.getAttribute("data-message-id"));
const count = (cmd: string) => sent.filter(([c]) => c === cmd).length;
const rowOf = (id: string) => dom.host.querySelector(`[data-message-id="${id}"]`)!;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame"] });
  page = [];
  states = [];
  callLog = [];
  failing = new Set();
  sent = [];
  useTransport({
    call: async (cmd, args) => {
      sent.push([cmd, args]);
      return reply(cmd, (args ?? {}) as Record<string, unknown>);
    },
    reconnect: async () => {},
    insideShell: false,
  });
});
afterEach(() => {
  vi.useRealTimers();
});

type Answer = (reply: Reply) => void;
// Answers as `reply` does, except the commands named, whose answers wait in the returned lists
// (one per command, in the order asked) for the test to give.
function holdAnswers(...cmds: string[]): Record<string, Answer[]> {
  const held: Record<string, Answer[]> = Object.fromEntries(cmds.map((cmd) => [cmd, []]));
  useTransport({
    call: (cmd, args) => {
      sent.push([cmd, args]);
      if (held[cmd]) {
        return new Promise<Reply>((answer) => held[cmd].push(answer));
      }
      return Promise.resolve(reply(cmd, (args ?? {}) as Record<string, unknown>));
    },
    reconnect: async () => {},
    insideShell: false,
  });
  return held;
}

describe("chat pane avatars", () => {
  // Base64 texts that pass the avatar's check; the image need not decode in jsdom.
  const ANN_PHOTO = "QU5OUEhPVE8=";
  const OWN_PHOTO = "T1dOUEhPVE8=";
  const bob = { local_id: "k2", trust_status: "verified", peer_id: "peer-bob", public_key: "BOB", display_name: "Bob" } as ContactData;
  const avatarOf = (id: string) => {
    const holder = rowOf(id).querySelector(".message-avatar");
    if (!holder) return "none";
    const img = holder.querySelector("img");
    return img ? img.getAttribute("src")!.replace("data:image/jpeg;base64,", "") : "letter " + holder.textContent;
  };

  it("draws the sender's photo at each run start, the own photo for outbound runs, and the letter without one", async () => {
    page = [
      msg("a1", 1),
      msg("a2", 2),
      msg("o1", 3, { direction: "outbound", sender_public_key: "OWN" }),
      msg("o2", 4, { direction: "outbound", sender_public_key: "OWN" }),
      msg("a3", 5),
    ];
    states = statesOf(page);
    await show("c1", chatOf("c1"), [{ ...ann, peer_avatar_jpeg_base64: ANN_PHOTO }], { ...profile, avatar_jpeg_base64: OWN_PHOTO });
    expect(["a1", "a2", "o1", "o2", "a3"].map(avatarOf)).toEqual([ANN_PHOTO, "none", OWN_PHOTO, "none", ANN_PHOTO]);
  });

  it("in a group each run shows its own sender's photo or letter; without an own photo the own letter", async () => {
    page = [msg("a1", 1), msg("b1", 2, { sender_public_key: "BOB" }), msg("o1", 3, { direction: "outbound", sender_public_key: "OWN" })];
    states = statesOf(page);
    const group = { id: "c1", chat_type: "group", member_contact_ids: ["k1", "k2"] } as ChatRowData;
    await show("c1", group, [{ ...ann, peer_avatar_jpeg_base64: ANN_PHOTO }, bob]);
    expect(["a1", "b1", "o1"].map(avatarOf)).toEqual([ANN_PHOTO, "letter B", "letter M"]);
  });
});

describe("chat pane poll after messages went away", () => {
  const deletions: [string, string[], string[]][] = [
    ["the oldest loaded one", ["m2", "m3"], ["m2", "m3"]],
    ["one in the middle", ["m1", "m3"], ["m1", "m3"]],
    ["all but the newest", ["m3"], ["m3"]],
  ];
  // The chat holds older messages than the loaded ones, so the states of the whole chat are
  // longer than the list.
  const older = [msg("o1", 0), msg("o2", 0)];
  it.each(deletions)("deleted elsewhere: %s leaves the list", async (_what, left, shown) => {
    page = [msg("m1", 1), msg("m2", 2), msg("m3", 3)];
    states = statesOf([...older, ...page]);
    await show();
    expect(shownIds()).toEqual(["m1", "m2", "m3"]);
    page = page.filter((m) => left.includes(m.message_id));
    states = statesOf([...older, ...page]);
    await wait(POLL_MS);
    expect(shownIds()).toEqual(shown);
  });

  it("a failed text, retried in vain, shows its failure again and leaves at the next poll", async () => {
    page = [msg("m1", 1)];
    states = statesOf(page);
    await show();
    failing.add("send_message").add("retry_message");
    await typeAndSend("hello");
    await wait(100);
    const failedId = shownIds().find((id) => id!.startsWith("optimistic-"))!;
    expect(failedId).toBeDefined();
    expect(rowOf(failedId).querySelector(".msg-status-label")?.textContent).toBe("Failed");

    await act(async () => rowOf(failedId).querySelector<HTMLButtonElement>(".msg-status-retry")!.click());
    await wait(0);
    expect(count("retry_message")).toBe(1);
    expect(dom.host.querySelector(".toast")?.textContent).toBe("Could not retry the message");
    // Not the endless spinner of a message nobody is sending.
    expect(rowOf(failedId).querySelector(".msg-status-failed")).not.toBeNull();
    expect(rowOf(failedId).querySelector(".spin")).toBeNull();

    // The backend never stored it: the states are one short of the list.
    await wait(POLL_MS);
    expect(shownIds()).toEqual(["m1"]);
    const pages = count("get_chat_messages_page");
    // And once it is gone the list matches the states, so the polls stop loading pages.
    await wait(POLL_MS * 2);
    expect(count("get_chat_messages_page")).toBe(pages);
  });

  it("an optimistic text whose send is still running stays through a poll", async () => {
    page = [msg("m1", 1)];
    states = statesOf(page);
    const held = holdAnswers("send_message");
    await show();
    await typeAndSend("on its way");
    await wait(100);
    expect(count("send_message")).toBe(1);
    await wait(POLL_MS);
    expect(shownIds().filter((id) => id!.startsWith("optimistic-"))).toHaveLength(1);
    const saved = msg("m2", 59, { direction: "outbound", sender_public_key: "OWN", text: "on its way", status: "sent" });
    await act(async () => held.send_message[0](ok(saved)));
    expect(shownIds()).toEqual(["m1", "m2"]);
  });
});

describe("chat pane send refused", () => {
  it.each<[string, unknown, string]>([
    ["the disk is full (the store's text)", { code: "internal", message: "database or disk is full" }, "The disk is full: the message was not sent. Free some space and send it again."],
    ["the disk is full (the system's text)", { code: "internal", message: "write: No space left on device" }, "The disk is full: the message was not sent. Free some space and send it again."],
    ["another failure", { code: "internal", message: "no route" }, "Could not send the message"],
  ])("%s: says why and gives the text back to the composer", async (_what, error, toast) => {
    page = [msg("m1", 1)];
    states = statesOf(page);
    const held = holdAnswers("send_message");
    await show();
    await typeAndSend("  keep me  ");
    await wait(100);
    const field = dom.host.querySelector("textarea")!;
    expect(field.value).toBe("");
    await act(async () => held.send_message[0]({ ok: false, error }));
    expect(dom.host.querySelector(".toast")?.textContent).toBe(toast);
    expect(field.value).toBe("  keep me  ");
  });

  it("keeps what was typed meanwhile rather than the refused text", async () => {
    const held = holdAnswers("send_message");
    await show();
    await typeAndSend("first");
    await wait(100);
    const field = dom.host.querySelector("textarea")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, "second");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => held.send_message[0]({ ok: false, error: { code: "internal", message: "database or disk is full" } }));
    expect(field.value).toBe("second");
  });
});

describe("chat pane outbound states", () => {
  it("a message parked until its contact is reachable says it waits for the contact, not a spinner", async () => {
    const retryAt = new Date(Date.now() + 29 * 60 * 1000).toISOString();
    page = [msg("m1", 1, { direction: "outbound", sender_public_key: "OWN", status: "pending", delivery_diagnostic: { state: "no_route", retry_count: 0, next_retry_at: retryAt, pending_recipient_count: 1 } })];
    states = statesOf(page);
    await show();
    const status = rowOf("m1").querySelector(".msg-status-row")!;
    expect(status.getAttribute("data-status")).toBe("waiting");
    expect(status.querySelector(".spin")).toBeNull();
    expect(status.querySelector(".msg-status-note")?.textContent).toBe("Waiting for the contact");
    expect(status.getAttribute("title")).toBe("No reachable route right now. Halvo will retry automatically.");
  });
});

describe("chat pane focus", () => {
  const saved = window.matchMedia;
  afterEach(() => {
    window.matchMedia = saved;
  });
  it.each<[string, boolean, boolean]>([
    ["a desktop window puts the caret in the composer when a chat opens", false, true],
    ["the phone layout leaves it, so no on-screen keyboard covers the chat", true, false],
  ])("%s", async (_what, narrow, focused) => {
    windowWidth(narrow);
    await show("c1");
    const field = () => dom.host.querySelector("textarea");
    expect(document.activeElement === field()).toBe(focused);
    (document.activeElement as HTMLElement | null)?.blur();
    await show("c2");
    expect(document.activeElement === field()).toBe(focused);
  });
});

describe("chat pane poll racing a change made meanwhile", () => {
  it("keeps a text sent while the poll's delta request ran, and shows its failure later", async () => {
    page = [msg("m1", 1)];
    states = statesOf(page);
    const held = holdAnswers("get_chat_messages_delta", "send_message");
    await show();
    // A status changed elsewhere: the poll asks for the messages since its cursor.
    states = statesOf([{ ...page[0], status: "read" }]);
    await wait(POLL_MS);
    expect(held.get_chat_messages_delta).toHaveLength(1);
    await typeAndSend("while polling");
    await wait(100);
    const sending = () => shownIds().filter((id) => id!.startsWith("optimistic-"));
    expect(sending()).toHaveLength(1);
    await act(async () => held.get_chat_messages_delta[0](ok([])));
    expect(sending()).toHaveLength(1);
    await act(async () => held.send_message[0]({ ok: false, error: { code: "internal", message: "no route" } }));
    expect(rowOf(sending()[0]!).querySelector(".msg-status-label")?.textContent).toBe("Failed");
  });
});

describe("chat pane quote click", () => {
  it.each<[string, boolean]>([
    ["once the scroll has ended", true],
    ["after a while where no scrollend event comes", false],
  ])("brings a loaded quoted message that is not drawn to the centre %s", async (_what, scrollEnds) => {
    // A minute apart each, the first at 10:00.
    page = Array.from({ length: 100 }, (_, i) => msg("m" + String(i).padStart(3, "0"), i));
    page[99] = { ...page[99], quote: { message_id: "m000", excerpt: "text m000", author_public_key: "ANN" } };
    states = statesOf(page);
    await show();
    await wait(100);
    expect(rowOf("m000")).toBeNull();
    // Nor CSS.escape, which browsers have; the ids here need no escaping.
    const css = globalThis as { CSS?: { escape(s: string): string } };
    css.CSS ??= { escape: (text: string) => text };
    const centred: Element[] = [];
    // The document has no layout to scroll; the pane's call is what counts.
    Element.prototype.scrollIntoView = function (this: Element) {
      centred.push(this);
    };
    const list = dom.host.querySelector<HTMLDivElement>("[data-testid=message-list]")!;
    // A list taller than its view, so that the scroll leaves the bottom.
    Object.defineProperty(list, "scrollHeight", { value: 100 * 72 });
    Object.defineProperty(list, "clientHeight", { value: 600 });
    await act(async () => {
      list.scrollTop = 100 * 72 - 600;
      list.dispatchEvent(new Event("scroll"));
    });
    await act(async () => rowOf("m099").querySelector<HTMLButtonElement>(".message-quote-block")!.click());
    await act(async () => list.dispatchEvent(new Event("scroll")));
    expect(rowOf("m000")).not.toBeNull();
    // Where the estimated heights put it, then exactly once the scroll has ended, and once only.
    expect(centred).toEqual([]);
    if (scrollEnds) {
      await act(async () => list.dispatchEvent(new Event("scrollend")));
    } else {
      await wait(699);
      expect(centred).toEqual([]);
    }
    await wait(1);
    await act(async () => list.dispatchEvent(new Event("scrollend")));
    expect(centred).toEqual([rowOf("m000")]);
    delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  });
});

describe("chat pane call events", () => {
  const ended = (id: string, minute: number, chatId = "c1", reason = "hangup") => ({
    call_id: id,
    chat_id: chatId,
    ended_at: new Date(Date.UTC(2026, 11, 28, 10, minute, 30)).toISOString(),
    end_reason: reason,
  });
  const clock = (iso: string) => formatDate(new Date(iso), "en", "clock");
  const callRows = () => Array.from(dom.host.querySelectorAll(".message-system-event")).map((el) => [el.getAttribute("data-call-id"), el.textContent]);

  it("shows the chat's ended calls from its log and from call state changes", async () => {
    page = [msg("m1", 1), msg("m2", 5)];
    states = statesOf(page);
    callLog = [ended("k1", 2), ended("k0", 0, "c1", "peer_offline")];
    await show();
    expect(sent).toContainEqual(["list_call_log", { chatId: "c1", limit: 30 }]);
    expect(callRows()).toEqual([["k1", "Voice call ended" + clock(ended("k1", 2).ended_at)]]);
    // Between the messages, by its time.
    const order = Array.from(dom.host.querySelectorAll("[data-message-id], [data-call-id]")).map(
      (el) => el.getAttribute("data-message-id") ?? el.getAttribute("data-call-id"),
    );
    expect(order).toEqual(["m1", "k1", "m2"]);

    await act(async () => events.dispatch("call-state-changed", { current: null, ended: ended("k2", 6) }));
    // A second report of one call is merged into its entry; another chat's call is not shown.
    await act(async () => events.dispatch("call-state-changed", { current: null, ended: ended("k2", 6) }));
    await act(async () => events.dispatch("call-state-changed", { current: null, ended: ended("x", 7, "c2") }));
    await act(async () => events.dispatch("call-state-changed", { current: null }));
    expect(callRows().map(([id]) => id)).toEqual(["k1", "k2"]);
  });

  it("names an answered call's length and every call's end time, with the call icon", async () => {
    const answered = { ...ended("k1", 2), answered_at: "2026-12-28T10:00:25Z", duration_seconds: 125 };
    const long = { ...ended("k2", 3), answered_at: "2026-12-28T08:00:00Z", duration_seconds: 3723 };
    const unanswered = { ...ended("k3", 4, "c1", "no_answer"), answered_at: null, duration_seconds: 0 };
    callLog = [unanswered, long, answered];
    await show();
    expect(callRows()).toEqual([
      ["k1", "Voice call ended2:05" + clock(answered.ended_at)],
      ["k2", "Voice call ended1:02:03" + clock(long.ended_at)],
      ["k3", "Voice call ended" + clock(unanswered.ended_at)],
    ]);
    expect(dom.host.querySelector(".message-system-event svg")).not.toBeNull();
  });

  it("another chat starts without the calls of the previous one", async () => {
    callLog = [ended("k1", 2)];
    await show("c1");
    expect(callRows()).toHaveLength(1);
    callLog = [];
    await show("c2");
    expect(callRows()).toEqual([]);
  });
});

describe("chat pane transport reload on route changes", () => {
  it("a burst of changes gives one reload 750 ms after the last", async () => {
    await show();
    const before = count("get_chat_transport");
    for (let i = 0; i < 3; i++) {
      await act(async () => events.dispatch("chat-transport-changed", { peerId: "peer-ann" }));
      await wait(100);
    }
    // Another peer's change is not this chat's.
    await act(async () => events.dispatch("chat-transport-changed", { peerId: "peer-bob" }));
    await wait(649);
    expect(count("get_chat_transport")).toBe(before);
    await wait(2);
    expect(count("get_chat_transport")).toBe(before + 1);
  });

  it("a change of chat or closing the pane drops the waiting reload", async () => {
    await show("c1");
    await act(async () => events.dispatch("chat-transport-changed", { peerId: "peer-ann" }));
    await wait(300);
    await show("c2");
    const afterOpen = count("get_chat_transport");
    await wait(1000);
    expect(count("get_chat_transport")).toBe(afterOpen);

    await act(async () => events.dispatch("chat-transport-changed", { peerId: "peer-ann" }));
    await wait(300);
    act(() => dom.root.render(null));
    await wait(1000);
    expect(count("get_chat_transport")).toBe(afterOpen);
  });
});

describe("chat pane transport requests", () => {
  let heldTransport: Answer[];
  beforeEach(() => {
    heldTransport = holdAnswers("get_chat_transport").get_chat_transport;
  });
  afterEach(() => {
    Object.defineProperty(document, "visibilityState", { configurable: true, value: "visible" });
  });
  const askedFor = () => sent.filter(([c]) => c === "get_chat_transport").map(([, a]) => (a as { chatId: string }).chatId);

  it("a chat opened while the last chat's request runs asks for its own", async () => {
    await show("c1");
    expect(askedFor()).toEqual(["c1"]);
    await show("c2");
    expect(askedFor()).toEqual(["c1", "c2"]);
    // The first chat's late answer is dropped, and no further request is needed.
    await act(async () => heldTransport[0]!(ok({ channel_state: "none" })));
    await act(async () => heldTransport[1]!(ok({ channel_state: "ready" })));
    expect(askedFor()).toEqual(["c1", "c2"]);
  });

  it("asks nothing while the window is hidden, and asks again once it is shown", async () => {
    await show("c1");
    await act(async () => heldTransport[0]!(ok({ channel_state: "ready" })));
    Object.defineProperty(document, "visibilityState", { configurable: true, value: "hidden" });
    await act(async () => events.dispatch("outbox-changed", { chatId: "c1" }));
    expect(askedFor()).toEqual(["c1"]);
    Object.defineProperty(document, "visibilityState", { configurable: true, value: "visible" });
    await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
    expect(askedFor()).toEqual(["c1", "c1"]);
  });
});

describe("chat pane edit and delete answered after a change of chat", () => {
  it.each<[string, string, string]>([
    ["an edit", "edit_message", "Edit"],
    ["a delete", "delete_message", "Delete"],
  ])("%s of the last chat's message is not merged into the next chat", async (_what, cmd, item) => {
    const own = msg("mine", 1, { direction: "outbound", sender_public_key: "OWN", text: "first words", status: "delivered" });
    page = [own];
    states = statesOf(page);
    const held = holdAnswers(cmd)[cmd];
    await show("c1");
    await act(async () => void rowOf("mine").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 10, clientY: 10 })));
    const entry = [...dom.host.querySelectorAll<HTMLButtonElement>(".chat-context-menu [role=menuitem]")].find((b) => b.textContent === item)!;
    await act(async () => entry.click());
    if (cmd === "edit_message") {
      const field = dom.host.querySelector<HTMLTextAreaElement>(".message-edit-textarea")!;
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, "second words");
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await act(async () => dom.host.querySelector<HTMLButtonElement>(".upload-placeholder .modal-actions .primary")!.click());
    } else {
      await act(async () => dom.host.querySelector<HTMLButtonElement>(".upload-placeholder .primary.danger")!.click());
    }
    expect(count(cmd)).toBe(1);
    page = [];
    states = [];
    await show("c2");
    await wait(100);
    const changed = { ...own, text: "second words", edited_at: own.created_at, deleted_at: cmd === "delete_message" ? own.created_at : null };
    await act(async () => held[0](ok(changed)));
    expect(shownIds()).toEqual([]);
    expect(dom.host.querySelector(".toast")).toBeNull();
  });
});

describe("chat pane composer across a change of chat", () => {
  it("does not offer a file picked in one chat for the next", async () => {
    await show("c1");
    const input = dom.host.querySelector<HTMLInputElement>("input.composer-file-input")!;
    Object.defineProperty(input, "files", { value: [new File(["x"], "for-c1.bin")], configurable: true });
    await act(async () => void input.dispatchEvent(new Event("change", { bubbles: true })));
    expect(dom.host.querySelector(".composer-attachment-chip")?.textContent).toContain("for-c1.bin");
    await show("c2");
    expect(dom.host.querySelector(".composer-attachment-chip")).toBeNull();
    const sends = sent.length;
    await act(async () => dom.host.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    expect(sent.slice(sends).map(([cmd]) => cmd)).toEqual([]);
  });

  it("lets the next chat send while the last chat's send is handed over, one send at a time", async () => {
    const held = holdAnswers("send_message").send_message;
    const sendButton = () => dom.host.querySelector<HTMLButtonElement>(".send-btn")!;
    const typed = async (text: string) => {
      const field = dom.host.querySelector("textarea")!;
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, text);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
    };
    const sends = () => sent.filter(([cmd]) => cmd === "send_message").map(([, args]) => (args as { chatId: string }).chatId);
    await show("c1");
    await typeAndSend("to c1");
    await wait(100);
    expect(sends()).toEqual(["c1"]);
    await show("c2");
    await typed("still typing");
    expect(sendButton().disabled).toBe(false);
    await typeAndSend("to c2");
    await wait(100);
    expect(sends()).toEqual(["c1", "c2"]);
    // The first chat's send ends; the second one's still holds its own chat's Send back.
    await act(async () => held[0]({ ok: true, value: msg("s1", 1, { chat_id: "c1", direction: "outbound" }) }));
    await typed("next");
    expect(sendButton().disabled).toBe(true);
    await act(async () => held[1]({ ok: true, value: msg("s2", 2, { chat_id: "c2", direction: "outbound" }) }));
    expect(sendButton().disabled).toBe(false);
  });
});

describe("chat pane trust banner across a change of chat", () => {
  const pending = (id: string, name: string) =>
    ({ local_id: id, trust_status: "pending", peer_id: "peer-" + id, public_key: "KEY-" + id, display_name: name, fingerprint: "fp-" + id }) as ContactData;
  const contacts = [pending("k1", "Ann"), pending("k2", "Bo")];
  const chatWith = (id: string, contactId: string) => ({ id, chat_type: "direct", member_contact_ids: [contactId] }) as ChatRowData;
  let held: Answer[];
  const open = (chat: ChatRowData) => show(chat.id, chat, contacts);
  const bannerButton = (label: string) =>
    [...dom.host.querySelectorAll<HTMLButtonElement>("[data-testid=trust-banner] button")].find((b) => b.textContent === label)!;

  beforeEach(() => {
    held = holdAnswers("reject_contact_request").reject_contact_request;
  });

  it("shows the next chat's banner with nothing revealed", async () => {
    await open(chatWith("c1", "k1"));
    await act(async () => bannerButton("Show Profile ID").click());
    expect(dom.host.querySelector(".fingerprint-reveal")?.textContent).toBe("fp-k1");
    await open(chatWith("c2", "k2"));
    await wait(100);
    expect(dom.host.querySelector(".fingerprint-reveal")).toBeNull();
    expect(bannerButton("Show Profile ID")).toBeDefined();
  });

  it("drops the failure of the last chat's action that answers after the change", async () => {
    await open(chatWith("c1", "k1"));
    await act(async () => bannerButton("Reject").click());
    expect(held).toHaveLength(1);
    await open(chatWith("c2", "k2"));
    await wait(100);
    await act(async () => held[0]({ ok: false, error: { code: "internal", message: "database is locked" } }));
    expect(dom.host.querySelector(".error.inline")).toBeNull();
  });
});

describe("chat pane under an on-screen keyboard", () => {
  const HEIGHT = 100 * 72;
  const VIEW = 600;
  let view: EventTarget;
  let scrollTop: number;
  const saved = { matchMedia: window.matchMedia, visualViewport: Object.getOwnPropertyDescriptor(window, "visualViewport") };
  beforeEach(() => {
    view = new EventTarget();
    Object.defineProperty(window, "visualViewport", { value: view, configurable: true });
  });
  afterEach(() => {
    window.matchMedia = saved.matchMedia;
    if (saved.visualViewport) {
      Object.defineProperty(window, "visualViewport", saved.visualViewport);
    } else {
      delete (window as { visualViewport?: unknown }).visualViewport;
    }
  });

  // The list scrolled to `gap` px above its bottom, the composer focused or not; then the visual
  // viewport resizes or scrolls, and the answer is where the list ends up.
  async function afterKeyboard(narrow: boolean, gap: number, typing: boolean, event: string) {
    windowWidth(narrow);
    page = Array.from({ length: 100 }, (_, i) => msg("m" + String(i).padStart(3, "0"), i));
    states = statesOf(page);
    await show();
    const list = dom.host.querySelector<HTMLDivElement>("[data-testid=message-list]")!;
    Object.defineProperty(list, "scrollHeight", { value: HEIGHT });
    Object.defineProperty(list, "clientHeight", { value: VIEW });
    Object.defineProperty(list, "scrollTop", { get: () => scrollTop, set: (v: number) => void (scrollTop = v), configurable: true });
    if (typing) {
      await act(async () => dom.host.querySelector("textarea")!.focus());
      await wait(100);
    }
    await act(async () => {
      scrollTop = HEIGHT - VIEW - gap;
      list.dispatchEvent(new Event("scroll"));
    });
    await act(async () => void view.dispatchEvent(new Event(event)));
    await wait(100);
    return HEIGHT - VIEW - scrollTop;
  }

  it.each<[string, boolean, number, boolean, string, number]>([
    ["keeps a list 30 px from its bottom at the bottom on a resize", true, 30, false, "resize", -VIEW],
    ["and on a scroll of the viewport", true, 30, false, "scroll", -VIEW],
    ["keeps it at the bottom while the composer has the focus, however far up", true, 2000, true, "resize", -VIEW],
    ["leaves a list read further up where it is", true, 2000, false, "resize", 2000],
    ["leaves the list alone on a wide window", false, 30, false, "resize", 30],
  ])("%s", async (_what, narrow, gap, typing, event, left) => {
    // The pane scrolls to the full scroll height, past the end that the view's height leaves.
    expect(await afterKeyboard(narrow, gap, typing, event)).toBe(left);
  });
});
