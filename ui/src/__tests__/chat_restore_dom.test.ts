// @vitest-environment jsdom
// The header menu's restore flow in a document, over a scripted backend: what each answer of the
// own-devices restore and of the contact restore ends in, the progress dialog following only its
// own chat's events, and the ask-contact prompt leading to the contact restore.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { events, type Reply, useTransport } from "../api/transport";
import { LocaleProvider } from "../app/LocaleProvider";
import { useChatRestore } from "../screens/chat/ChatRestore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Pending = { cmd: string; args: unknown; answer: (reply: Reply) => void };

let host: HTMLDivElement;
let root: Root;
let calls: Pending[];
let toasts: string[];
let restore: () => Promise<void>;

function Probe({ chatId }: { chatId: string }) {
  const flow = useChatRestore(chatId, (text) => toasts.push(text));
  restore = flow.restore;
  return flow.ui;
}

async function mount(chatId = "chat1") {
  await act(async () => root.render(createElement(LocaleProvider, null, createElement(Probe, { chatId }))));
}
const ok = (value: unknown): Reply => ({ ok: true, value });
const fail = (message: string): Reply => ({ ok: false, error: { code: "internal", message } });
async function answer(cmd: string, reply: Reply) {
  const call = calls.find((c) => c.cmd === cmd);
  expect(call, cmd).toBeDefined();
  calls = calls.filter((c) => c !== call);
  await act(async () => call!.answer(reply));
}
const progressLine = () => host.querySelector(".chat-restore-progress-line")?.textContent ?? null;
const prompt = () => host.querySelector(".chat-restore-ask");

beforeEach(() => {
  calls = [];
  toasts = [];
  useTransport({
    call: (cmd, args) => new Promise<Reply>((resolve) => calls.push({ cmd, args, answer: resolve })),
    reconnect: async () => {},
    insideShell: false,
  });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("chat restore", () => {
  const ownDevices: [string, Reply, string | null][] = [
    ["applied events", ok({ devices_tried: 2, devices_reached: 1, applied: 7 }), "Restored 7 events from your devices."],
    ["nothing new", ok({ devices_tried: 1, devices_reached: 1, applied: 0 }), "Nothing new — this chat is already caught up."],
    ["no device reached", ok({ devices_tried: 2, devices_reached: 0, applied: 0 }), null],
    ["no paired device", fail("no_paired_devices"), null],
    ["a group chat", fail("restore_direct_chats_only"), "Restore works in direct chats only."],
    ["another failure", fail("database is locked"), "Could not restore history. Try again."],
  ];
  it.each(ownDevices)("own devices: %s", async (_what, reply, toast) => {
    await mount();
    await act(async () => void restore());
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([["restore_chat_history", { chatId: "chat1" }]]);
    expect(progressLine()).toBe("Looking for your devices… 1 of 1");
    await answer("restore_chat_history", reply);
    expect(progressLine()).toBeNull();
    expect(toasts).toEqual(toast === null ? [] : [toast]);
    // No device answered, or none is paired: the contact is offered instead.
    expect(prompt() !== null).toBe(toast === null);
  });

  it("progress events of another chat leave the dialog as it is", async () => {
    await mount();
    await act(async () => void restore());
    await act(async () => events.dispatch("chat-restore-progress", { chat_id: "chat2", phase: "own_devices", current: 2, total: 5 }));
    expect(progressLine()).toBe("Looking for your devices… 1 of 1");
    await act(async () => events.dispatch("chat-restore-progress", { chat_id: "chat1", phase: "own_devices", current: 2, total: 3 }));
    expect(progressLine()).toBe("Looking for your devices… 2 of 3");
    await answer("restore_chat_history", ok({ devices_reached: 1, applied: 1 }));
    // With no dialog open an event shows nothing.
    await act(async () => events.dispatch("chat-restore-progress", { chat_id: "chat1", phase: "own_devices", current: 3, total: 3 }));
    expect(progressLine()).toBeNull();
  });

  const contact: [string, Reply, string][] = [
    ["applied events", ok({ applied: 4 }), "Restored 4 events from the contact."],
    ["nothing new", ok({ applied: 0 }), "Nothing new — this chat is already caught up."],
    ["declined", fail("declined"), "The contact declined the request."],
    ["no confirmation", fail("consent_timeout"), "No confirmation. Ask the contact to keep Halvo open and try again."],
    ["rate limited", fail("rate_limited"), "Too many requests. Try again later."],
    ["unreachable", { ok: false, error: { code: "peer_not_reachable", message: "peer_not_reachable" } }, "The contact is not reachable right now."],
    ["another failure", fail("unexpected"), "Could not restore history. Try again."],
  ];
  it.each(contact)("asking the contact: %s", async (_what, reply, toast) => {
    await mount();
    await act(async () => void restore());
    await answer("restore_chat_history", fail("no_paired_devices"));
    const confirm = prompt()!.querySelector<HTMLButtonElement>("button.primary")!;
    await act(async () => confirm.click());
    expect(prompt()).toBeNull();
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([["restore_chat_history_from_contact", { chatId: "chat1" }]]);
    expect(progressLine()).toBe("Sending the request to your contact…");
    await act(async () =>
      events.dispatch("chat-restore-progress", { chat_id: "chat1", phase: "awaiting_consent", seconds_left: 42 }),
    );
    expect(progressLine()).toBe("Waiting for your contact to confirm… 42s");
    await act(async () => events.dispatch("chat-restore-progress", { chat_id: "chat1", phase: "receiving", applied: 3 }));
    expect(progressLine()).toBe("Receiving the conversation… restored: 3");
    await answer("restore_chat_history_from_contact", reply);
    expect(progressLine()).toBeNull();
    expect(toasts).toEqual([toast]);
  });

  it("another chat closes the prompt; cancel closes it without asking", async () => {
    await mount("chat1");
    await act(async () => void restore());
    await answer("restore_chat_history", ok({ devices_reached: 0 }));
    expect(prompt()).not.toBeNull();
    await mount("chat2");
    expect(prompt()).toBeNull();
    await act(async () => void restore());
    await answer("restore_chat_history", fail("no_paired_devices"));
    const cancel = prompt()!.querySelector<HTMLButtonElement>("button:not(.primary)")!;
    await act(async () => cancel.click());
    expect(prompt()).toBeNull();
    expect(calls).toEqual([]);
  });
});
