// @vitest-environment jsdom
// The chat statistics dialog over a scripted backend: the chat's creation time and each file's
// time show as a date in the page's language, and a time that is missing or does not parse shows
// nothing rather than "Invalid Date" or the start of 1970.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ChatStatisticsDialog } from "../screens/chat/ChatInfoDialogs";
import { type Backend, documentRoot, type DocumentRoot, scriptedBackend } from "./dom_harness";

let page: DocumentRoot;
let host: HTMLElement;
let backend: Backend;

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  backend = scriptedBackend();
  page = documentRoot();
  host = page.host;
  await page.render(createElement(ChatStatisticsDialog, { chatId: "chat-1", onClose: () => {} }));
  await act(async () => void vi.advanceTimersByTime(180));
});
afterEach(() => {
  page.remove();
  vi.useRealTimers();
});

const at = "2026-03-04T05:06:00Z";
// What the page's language (English) makes of the valid time, told by the Date itself.
const longDate = new Date(at).toLocaleString("en", { dateStyle: "long", timeStyle: "short" });
const clock = new Date(at).toLocaleTimeString("en", { hour: "numeric", minute: "2-digit" });

describe("the times in the chat statistics", () => {
  // [case, created_at as the backend sends it (undefined: left out), creation shown, file time shown]
  const cases: [string, string | null | undefined, string, string][] = [
    ["a valid time", at, longDate, clock],
    ["null", null, "", ""],
    ["left out", undefined, "", ""],
    ["empty", "", "", ""],
    ["not a time", "yesterday", "", ""],
  ];
  it.each(cases)("%s", async (_what, created, shownCreated, shownClock) => {
    const file = { attachment_id: "a1", file_name: "notes.txt", mime_type: "text/plain", size_bytes: 10, local_bytes: 10, created_at: created };
    const stats = { created_at: created, message_count: 3, file_count: 1, storage_bytes: 10, files_total: 1, files: [file] };
    await backend.answer("get_chat_statistics", { ok: true, value: JSON.parse(JSON.stringify(stats)) });
    const values = [...host.querySelectorAll(".chat-stats-summary dd")].map((dd) => dd.textContent);
    expect(values).toEqual([shownCreated, "3", "1", "10 B"]);
    const times = host.querySelectorAll(".chat-stats-file .hint");
    expect(times[times.length - 1].textContent).toBe(shownClock);
    expect(host.textContent).not.toContain("Invalid Date");
  });
});
