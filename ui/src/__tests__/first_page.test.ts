// @vitest-environment jsdom
// The newest page asked for when a chat is picked: the pane takes it only for that chat and only
// once, and the layout waits for it at most a short time.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type Reply, useTransport } from "../api/transport";
import { FirstPageStarts } from "../screens/chat/firstPage";

type Call = { cmd: string; args: unknown; answer: (reply: Reply) => void };

describe("pages started when a chat is picked", () => {
  let calls: Call[];
  beforeEach(() => {
    calls = [];
    useTransport({
      insideShell: false,
      reconnect: async () => {},
      call: (cmd, args) => new Promise<Reply>((answer) => calls.push({ cmd, args, answer })),
    });
  });
  afterEach(() => vi.useRealTimers());

  it("asks for the chat's newest page at once", () => {
    new FirstPageStarts().start("c1");
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([["get_chat_messages_page", { chatId: "c1", beforeCreatedAt: null, limit: 40 }]]);
  });

  // Started chats, then the chat the pane opens: whether it gets a started page, and which.
  it.each<[string, string[], string, number | null]>([
    ["the picked chat takes its page", ["c1"], "c1", 0],
    ["another chat takes nothing", ["c1"], "c2", null],
    ["the last pick wins", ["c1", "c2"], "c2", 1],
    ["an earlier pick is given up", ["c1", "c2"], "c1", null],
  ])("%s", async (_, picked, opened, expected) => {
    const starts = new FirstPageStarts();
    const pages = picked.map((id) => starts.start(id));
    const taken = starts.take(opened);
    expect(taken === null ? null : pages.indexOf(taken)).toBe(expected);
    // Taken or not, nothing is left for a later opening of any chat.
    expect(picked.map((id) => starts.take(id))).toEqual(picked.map(() => null));
  });

  // What the pane can draw at once for a chat: the answer of that chat's started page once it
  // has arrived, and nothing before it, after a failure, for another chat or after a later pick.
  it.each<[string, "ok" | "error" | "none", string, boolean, string | null]>([
    ["an arrived page is ready", "ok", "c1", false, "m1"],
    ["a page still on its way is not", "none", "c1", false, null],
    ["a failed page is not", "error", "c1", false, null],
    ["another chat has none", "ok", "c2", false, null],
    ["a later pick replaces it", "ok", "c1", true, null],
  ])("%s", async (_, answer, asked, pickAgain, expected) => {
    const starts = new FirstPageStarts();
    const page = starts.start("c1");
    if (answer !== "none") {
      calls[0].answer(answer === "ok" ? { ok: true, value: [{ message_id: "m1" }] } : { ok: false, error: "locked" });
      await page.catch(() => {});
    }
    if (pickAgain) {
      starts.start("c2");
    }
    expect(starts.ready(asked)?.map((m) => m.message_id) ?? null).toEqual(expected === null ? null : [expected]);
  });

  it("keeps an arrived page before the layout, woken by the same answer, shows the pane", async () => {
    const starts = new FirstPageStarts();
    const page = starts.start("c1");
    let seenByLayout: unknown = "not woken";
    void FirstPageStarts.settled(page, 150).then(() => (seenByLayout = starts.ready("c1")));
    calls[0].answer({ ok: true, value: [] });
    await page;
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(seenByLayout).toEqual([]);
  });

  it.each<[string, "ok" | "error" | "none", number, boolean]>([
    ["an answer ends the wait", "ok", 0, true],
    ["a failure ends the wait too", "error", 0, true],
    ["no answer waits until the limit", "none", 149, false],
    ["no answer ends at the limit", "none", 150, true],
  ])("%s", async (_, answer, afterMs, settled) => {
    vi.useFakeTimers();
    const page = new FirstPageStarts().start("c1");
    let done = false;
    void FirstPageStarts.settled(page, 150).then(() => (done = true));
    if (answer !== "none") {
      calls[0].answer(answer === "ok" ? { ok: true, value: [] } : { ok: false, error: "locked" });
    }
    await vi.advanceTimersByTimeAsync(afterMs);
    expect(done).toBe(settled);
  });
});
