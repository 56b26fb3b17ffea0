// @vitest-environment jsdom
// A notification the backend marks silent (drained right after an unlock or a resume) is shown
// but plays no sound; one that is not silent plays its sound.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { events, useTransport } from "../api/transport";
import { AppShell } from "../app/AppShell";
import { LocaleProvider } from "../app/LocaleProvider";
import { Notifier } from "../app/notify";
import { directChat, muteAudio, unlockedAnswer, until } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const contacts = [{ local_id: "c2", display_name: "Carol", trust_status: "verified", public_key: "kc" }];
const chats = [directChat("chat2", ["c2"])];

let host: HTMLDivElement;
let root: Root;
let sent: string[];

beforeEach(async () => {
  sent = [];
  vi.spyOn(document, "hasFocus").mockReturnValue(false);
  muteAudio();
  useTransport({
    call: async (cmd) => {
      sent.push(cmd);
      return unlockedAnswer(cmd, { contacts, chats });
    },
    reconnect: async () => {},
    insideShell: true,
  });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(createElement(LocaleProvider, null, createElement(AppShell))));
  await until("the chat list", () => sent.includes("list_chats"));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
});

it.each<[string, Record<string, unknown>, boolean | undefined, number]>([
  ["a silent message", { kind: "message", chatId: "chat2", messageId: "m1" }, true, 0],
  ["a message", { kind: "message", chatId: "chat2", messageId: "m2" }, false, 1],
  ["a message without the flag", { kind: "message", chatId: "chat2", messageId: "m3" }, undefined, 1],
  ["a silent request", { kind: "invite", contactId: "c9" }, true, 0],
  ["a request", { kind: "invite", contactId: "c8" }, false, 1],
])("%s", async (_what, payload, silent, sounds) => {
  const played = vi.spyOn(Notifier.prototype, "playSound");
  const shown = sent.filter((c) => c === "shell:notify").length;
  await act(async () => events.dispatch("app-notification", silent === undefined ? payload : { ...payload, silent }));
  await until("the notification", () => sent.filter((c) => c === "shell:notify").length === shown + 1);
  expect(played).toHaveBeenCalledTimes(sounds);
});
