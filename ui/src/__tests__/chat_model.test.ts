import { describe, expect, it } from "vitest";
import {
  applyStates,
  buildTimeline,
  type CallLogEntry,
  isCallRow,
  isPlaceableCall,
  mergeCallLog,
  type TimelineItem,
  deltaCursor,
  keepAfterDeletion,
  type Message,
  mergeMessages,
  outboundStatus,
  quoteExcerpt,
  retryEta,
  reuseRows,
  statesFromOldestShown,
  statesFromReplyText,
  statesShowDeletion,
  statesSignature,
} from "../screens/chat/messageModel";
import { isEditable } from "../screens/chat/MessageMenu";

function msg(id: string, over: Partial<Message> = {}): Message {
  return {
    message_id: id,
    chat_id: "c1",
    sender_public_key: "peer",
    direction: "inbound",
    text: id,
    status: "delivered",
    created_at: "2026-03-01T10:00:00+00:00",
    display_at: "2026-03-01T10:00:00+00:00",
    received_at: null,
    ...over,
  };
}

describe("merge and order", () => {
  it("orders by display time, then id, and lets a newer copy replace the old one", () => {
    const a = msg("b", { display_at: "2026-03-01T10:00:01+00:00" });
    const b = msg("a", { display_at: "2026-03-01T10:00:01+00:00" });
    const c = msg("z", { display_at: "2026-03-01T09:00:00+00:00" });
    const merged = mergeMessages([a, c], [b, { ...a, text: "edited" }]);
    expect(merged.map((m) => m.message_id)).toEqual(["z", "a", "b"]);
    expect(merged[2].text).toBe("edited");
  });

  it("takes the receive time of inbound and the creation time of outbound messages as cursor", () => {
    const list = [
      msg("1", { created_at: "2026-03-01T10:00:00+00:00", received_at: "2026-03-01T12:00:00+00:00" }),
      msg("2", { direction: "outbound", created_at: "2026-03-01T11:00:00+00:00", received_at: "2026-03-01T13:00:00+00:00" }),
      msg("3", { created_at: "2026-03-01T11:30:00+00:00", received_at: null }),
    ];
    expect(deltaCursor(list)).toBe("2026-03-01T12:00:00+00:00");
    expect(deltaCursor([])).toBe("");
  });

  it("applies changed statuses and diagnostics only, keeping the list when nothing changed", () => {
    const list = [msg("1", { status: "sent", direction: "outbound" }), msg("2")];
    const same = applyStates(list, [{ message_id: "2", status: "delivered", created_at: "" }]);
    expect(same).toBe(list);
    const next = applyStates(list, [
      { message_id: "1", status: "read", created_at: "" },
      { message_id: "2", status: "delivered", created_at: "", delivery_diagnostic: { state: "retrying", retry_count: 1 } },
    ]);
    expect(next.map((m) => m.status)).toEqual(["read", "delivered"]);
    expect(next[1].delivery_diagnostic?.state).toBe("retrying");
  });

  it("gives a signature that changes with status, time or diagnostic", () => {
    const row = { message_id: "1", status: "sent", created_at: "t" };
    const base = statesSignature([row]);
    expect(statesSignature([{ ...row }])).toBe(base);
    for (const changed of [
      { ...row, status: "delivered" },
      { ...row, created_at: "u" },
      { ...row, delivery_diagnostic: { state: "queued", retry_count: 0, next_retry_at: null, pending_recipient_count: 1 } },
    ]) {
      expect(statesSignature([changed])).not.toBe(base);
    }
  });
});

describe("runs and dividers", () => {
  const at = (s: number) => new Date(Date.UTC(2026, 2, 1, 10, 0, s)).toISOString();
  const cases: { name: string; list: Message[]; self?: boolean; starts: boolean[]; ends: boolean[] }[] = [
    {
      name: "300 s apart from one sender is one run, 301 s is not",
      list: [msg("1", { created_at: at(0), display_at: at(0) }), msg("2", { created_at: at(300), display_at: at(300) }), msg("3", { created_at: at(601), display_at: at(601) })],
      starts: [true, false, true],
      ends: [false, true, true],
    },
    {
      name: "an outbound message after an inbound one starts a run",
      list: [msg("1", { created_at: at(0), display_at: at(0) }), msg("2", { direction: "outbound", created_at: at(1), display_at: at(1) })],
      starts: [true, true],
      ends: [true, true],
    },
    {
      name: "another inbound sender starts a run",
      list: [msg("1", { created_at: at(0), display_at: at(0) }), msg("2", { sender_public_key: "other", created_at: at(1), display_at: at(1) })],
      starts: [true, true],
      ends: [true, true],
    },
    {
      name: "a failed message ends its run, so that its failure and retry show",
      list: [
        msg("1", { direction: "outbound", status: "failed", created_at: at(0), display_at: at(0) }),
        msg("2", { direction: "outbound", created_at: at(1), display_at: at(1) }),
        msg("3", { direction: "outbound", created_at: at(2), display_at: at(2) }),
      ],
      starts: [true, true, false],
      ends: [true, false, true],
    },
    {
      name: "in the self chat every message stands alone",
      self: true,
      list: [msg("1", { created_at: at(0), display_at: at(0) }), msg("2", { created_at: at(1), display_at: at(1) })],
      starts: [true, true],
      ends: [true, true],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const rows = buildTimeline(c.list, !!c.self);
      expect(rows.map((r) => r.runStart)).toEqual(c.starts);
      expect(rows.map((r) => r.runEnd)).toEqual(c.ends);
    });
  }

  it("puts a day divider first, a full date after 30 days and none on the same day", () => {
    const rows = buildTimeline(
      [
        msg("1", { display_at: "2026-01-01T12:00:00Z", created_at: "2026-01-01T12:00:00Z" }),
        msg("2", { display_at: "2026-01-01T12:01:00Z", created_at: "2026-01-01T12:01:00Z" }),
        msg("3", { display_at: "2026-01-03T12:00:00Z", created_at: "2026-01-03T12:00:00Z" }),
        msg("4", { display_at: "2026-02-03T12:00:00Z", created_at: "2026-02-03T12:00:00Z" }),
      ],
      false,
    );
    expect(rows.map((r) => r.divider?.kind ?? null)).toEqual(["day", null, "day", "full"]);
    // A divider also starts a run.
    expect(rows[2].runStart).toBe(true);
  });
});

describe("call events among the messages", () => {
  const at = (m: number) => new Date(Date.UTC(2026, 2, 1, 10, m)).toISOString();
  const call = (id: string, ended: string, reason = "hangup"): CallLogEntry => ({ call_id: id, chat_id: "c1", ended_at: ended, end_reason: reason });
  const text = (id: string, m: number) => msg(id, { created_at: at(m), display_at: at(m) });
  // Each row as "m:<id>" or "c:<id>", with "+" for a run start and "|" for a divider before it.
  const shape = (rows: TimelineItem[]) =>
    rows.map((r) => (r.divider ? "|" : "") + (isCallRow(r) ? "c:" + r.call.call_id : "m:" + r.message.message_id + (r.runStart ? "+" : "")));
  it.each<[string, Message[], CallLogEntry[], string[]]>([
    ["a call between two messages of one sender breaks their run", [text("1", 0), text("2", 2)], [call("k", at(1))], ["|m:1+", "c:k", "m:2+"]],
    ["a call at a message's instant comes before it", [text("1", 0)], [call("k", at(0))], ["|c:k", "m:1+"]],
    ["calls that found the peer offline or unverified are left out", [text("1", 0)], [call("a", at(1), "peer_offline"), call("b", at(2), "unverified")], ["|m:1+"]],
    ["a call on a later day has its divider", [text("1", 0)], [call("k", "2026-03-05T12:00:00.000Z")], ["|m:1+", "|c:k"]],
    ["calls come in time order whatever the log's order", [], [call("new", at(5)), call("old", at(1))], ["|c:old", "c:new"]],
  ])("%s", (_, messages, calls, expected) => {
    expect(shape(buildTimeline(messages, false, calls))).toEqual(expected);
  });

  it.each<[string, unknown, boolean]>([
    ["a whole entry is placed", call("k", at(1)), true],
    ["one without a call id is left out", { chat_id: "c1", ended_at: at(1) }, false],
    ["one with an empty call id is left out", call("", at(1)), false],
    ["one with an unreadable end is left out", call("k", "x"), false],
    ["one without an end is left out", { call_id: "k", chat_id: "c1" }, false],
    ["a text is left out", "k", false],
    ["nothing is left out", null, false],
  ])("call-log entries among the messages: %s", (_, entry, placeable) => {
    expect(isPlaceableCall(entry)).toBe(placeable);
  });

  it("ends the run before a call and merges the log by call id, newest first", () => {
    const rows = buildTimeline([text("1", 0), text("2", 1)], false, [call("k", at(3))]);
    expect(rows.map((r) => !isCallRow(r) && r.runEnd)).toEqual([false, true, false]);
    const log = mergeCallLog(mergeCallLog([call("a", at(1))], call("b", at(4))), { ...call("a", at(6)), end_reason: "remote_hangup" });
    expect(log.map((c) => [c.call_id, c.ended_at])).toEqual([["a", at(6)], ["b", at(4)]]);
  });
});

describe("delivery state of an outbound bubble", () => {
  const now = Date.parse("2026-03-01T10:00:00Z");
  const ready = { loadState: "ready" as const, channelState: "ready" };
  const cases: { name: string; m: Partial<Message>; transport?: { loadState: "loading" | "ready" | "error"; channelState?: string | null }; kind: string; tip: string; eta?: number | null }[] = [
    { name: "read", m: { status: "read" }, kind: "read", tip: "messageStatus.detail.read" },
    { name: "failed", m: { status: "failed" }, kind: "failed", tip: "messageStatus.detail.failed" },
    { name: "sent", m: { status: "sent" }, kind: "sent", tip: "messageStatus.detail.sent" },
    { name: "delivered", m: { status: "delivered" }, kind: "delivered", tip: "messageStatus.detail.delivered" },
    { name: "deferred", m: { status: "pending", delivery_diagnostic: { state: "deferred" } }, kind: "deferred", tip: "messageStatus.detail.deferred" },
    { name: "optimistic", m: { message_id: "optimistic-1", status: "pending" }, kind: "spinner", tip: "messageStatus.detail.preparing" },
    { name: "pending with a ready channel", m: { status: "pending" }, kind: "spinner", tip: "messageStatus.detail.sending" },
    { name: "pending while the transport loads", m: { status: "pending" }, transport: { loadState: "loading" }, kind: "spinner", tip: "messageStatus.detail.searchingRoutes" },
    { name: "pending on channel none", m: { status: "pending" }, transport: { loadState: "ready", channelState: "none" }, kind: "spinner", tip: "messageStatus.detail.noRoute" },
    { name: "pending on channel unknown", m: { status: "pending" }, transport: { loadState: "ready", channelState: "unknown" }, kind: "spinner", tip: "messageStatus.detail.routeUnknown" },
    { name: "pending on another channel state", m: { status: "pending" }, transport: { loadState: "error", channelState: null }, kind: "spinner", tip: "messageStatus.detail.queued" },
    {
      name: "no route with a retry in 20 s names the wait",
      m: { status: "pending", delivery_diagnostic: { state: "no_route", next_retry_at: "2026-03-01T10:00:20Z" } },
      kind: "waiting",
      tip: "messageStatus.detail.noRouteWithEta",
      eta: 20,
    },
    {
      name: "a row parked for 30 min does not name the park's timer (any sign of the contact ends it)",
      m: { status: "pending", delivery_diagnostic: { state: "no_route", next_retry_at: "2026-03-01T10:30:00Z" } },
      kind: "waiting",
      tip: "messageStatus.detail.noRoute",
      eta: null,
    },
    {
      name: "retrying with a retry due",
      m: { status: "pending", delivery_diagnostic: { state: "retrying", next_retry_at: "2026-03-01T10:00:20Z" } },
      kind: "spinner",
      tip: "messageStatus.detail.retryingWithEta",
      eta: 20,
    },
    { name: "an unknown status shows nothing", m: { status: "weird" }, kind: "none", tip: "" },
    {
      name: "a file still streaming shows sending a file, whatever the status",
      m: { status: "read", attachment: { sent_bytes: 10, size_bytes: 100 } },
      kind: "spinner",
      tip: "messageStatus.detail.sendingFile",
    },
    { name: "a failed message with a file part sent shows failed", m: { status: "failed", attachment: { sent_bytes: 10, size_bytes: 100 } }, kind: "failed", tip: "messageStatus.detail.failed" },
    { name: "a file sent in full shows its delivery", m: { status: "delivered", attachment: { sent_bytes: 100, size_bytes: 100 } }, kind: "delivered", tip: "messageStatus.detail.delivered" },
    {
      name: "the optimistic copy of a file is preparing, not streaming",
      m: { message_id: "optimistic-2", status: "pending", attachment: { sent_bytes: 10, size_bytes: 100 } },
      kind: "spinner",
      tip: "messageStatus.detail.preparing",
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const state = outboundStatus({ ...msg("m1", { direction: "outbound" }), ...c.m }, c.transport ?? ready, now);
      expect(state.kind).toBe(c.kind);
      if (state.kind !== "none") {
        expect(state.tooltipKey).toBe(c.tip);
      }
      if (c.eta !== undefined && (state.kind === "spinner" || state.kind === "waiting")) {
        expect(state.eta).toBe(c.eta);
      }
    });
  }

  it("counts the retry time in seconds below a minute and in whole minutes above", () => {
    expect(retryEta({ next_retry_at: "2026-03-01T10:00:59Z" }, now)).toEqual({ count: 59, unit: "seconds" });
    expect(retryEta({ next_retry_at: "2026-03-01T10:01:01Z" }, now)).toEqual({ count: 2, unit: "minutes" });
    expect(retryEta({ next_retry_at: "2026-03-01T09:59:00Z" }, now)).toBeNull();
    expect(retryEta({ next_retry_at: "soon" }, now)).toBeNull();
  });
});

describe("editable messages", () => {
  it.each<[string, Partial<Message>, boolean, boolean]>([
    ["an own text", { text: "hi" }, true, true],
    ["an own file without a caption", { text: "", attachment: { id: "a" } }, true, true],
    ["an own message with neither text nor file", { text: "  " }, true, false],
    ["an own failed text", { text: "hi", status: "failed" }, true, false],
    ["an own deleted text", { text: "hi", deleted_at: "2026-03-01T10:00:00Z" }, true, false],
    ["someone else's text", { text: "hi" }, false, false],
  ])("%s", (_, over, own, editable) => {
    expect(isEditable(msg("m", { direction: "outbound", ...over }), own)).toBe(editable);
  });
});

describe("quote excerpt", () => {
  it("trims and cuts at 280 code points", () => {
    expect(quoteExcerpt("  hi  ")).toBe("hi");
    const long = "😀".repeat(300);
    const cut = quoteExcerpt(long);
    expect(Array.from(cut).length).toBe(281);
    expect(cut.endsWith("\u2026")).toBe(true);
    expect(quoteExcerpt("x".repeat(280))).toBe("x".repeat(280));
  });
});

describe("long chats", () => {
  const state = (id: string) => ({ message_id: id, status: "delivered", created_at: "" });
  const states = ["1", "2", "3", "4", "5"].map(state);

  it.each([
    ["the newest page", ["3", "4", "5"], ["3", "4", "5"]],
    ["an optimistic message before the stored ones", ["optimistic-9", "4", "5"], ["4", "5"]],
    ["every message", ["1", "2", "3", "4", "5"], ["1", "2", "3", "4", "5"]],
    ["an oldest message the states do not have", ["x", "5"], ["1", "2", "3", "4", "5"]],
    ["nothing stored", ["optimistic-1"], ["1", "2", "3", "4", "5"]],
    ["an empty list", [], ["1", "2", "3", "4", "5"]],
  ])("compares the states of %s", (_, shown, expected) => {
    const rows = statesFromOldestShown(states, shown.map((id) => msg(id)));
    expect(rows.map((r) => r.message_id)).toEqual(expected);
  });

  // The reply text as the program's window hands it to the states worker.
  it.each<[string, string, string | null, string[] | string]>([
    ["a reply's states from the oldest loaded message", JSON.stringify({ ok: true, value: states }), "4", ["4", "5"]],
    ["every state without a loaded message", JSON.stringify({ ok: true, value: states }), null, ["1", "2", "3", "4", "5"]],
    ["a refused command throws its error", JSON.stringify({ ok: false, error: "profile locked" }), null, "profile locked"],
    ["a reply that is not a list throws", JSON.stringify({ ok: true, value: { rows: [] } }), null, "no states"],
    ["a cut reply throws", JSON.stringify({ ok: true, value: states }).slice(0, 40), null, "JSON"],
  ])("reads %s", (_, text, oldest, expected) => {
    if (typeof expected === "string") {
      let thrown: unknown = null;
      try {
        statesFromReplyText(text, oldest);
      } catch (e) {
        thrown = e;
      }
      expect(String(thrown instanceof Error ? thrown.message : thrown)).toContain(expected);
    } else {
      expect(statesFromReplyText(text, oldest).map((r) => r.message_id)).toEqual(expected);
    }
  });

  it("finds a loaded message deleted elsewhere through a shorter tail", () => {
    const shown = ["3", "4", "5"].map((id) => msg(id));
    const rows = statesFromOldestShown(states.filter((r) => r.message_id !== "4"), shown);
    expect(rows.length).toBeLessThan(shown.length);
  });

  // The list when the states were asked for, and the states rows that came back.
  it.each<[string, string[], string[], boolean]>([
    ["the same messages", ["3", "4", "5"], ["3", "4", "5"], false],
    ["a message more in the states (it arrived since)", ["4", "5"], ["4", "5", "6"], false],
    ["the oldest loaded one gone, the whole chat's states longer", ["2", "4", "5"], ["1", "3", "4", "5", "6"], true],
    ["a failed text the backend never stored", ["4", "optimistic-1"], ["4"], true],
    ["an optimistic copy beside a longer list of states", ["4", "optimistic-1"], ["3", "4"], false],
  ])("tells a deletion elsewhere from %s", (_, asked, rows, deleted) => {
    expect(statesShowDeletion(asked.map((id) => msg(id)), rows.map(state))).toBe(deleted);
  });

  it("keeps after a deletion the rows' messages, later arrivals and the copies still sending", () => {
    const asked = ["2", "3", "optimistic-failed", "optimistic-upload", "optimistic-sending"].map((id) => msg(id));
    // "2" went away; "9" came with the page loaded after the states were read.
    const merged = [...asked, msg("9")];
    const sending = new Set(["optimistic-upload", "optimistic-sending"]);
    const kept = keepAfterDeletion(merged, asked, ["3"].map(state), (m) => sending.has(m.message_id));
    expect(kept.map((m) => m.message_id)).toEqual(["3", "optimistic-upload", "optimistic-sending", "9"]);
  });

  it("keeps the row objects of unchanged messages when a page is added before them", () => {
    const a = msg("a", { display_at: "2026-03-01T10:00:00+00:00", created_at: "2026-03-01T10:00:00+00:00" });
    const b = msg("b", { display_at: "2026-03-01T10:01:00+00:00", created_at: "2026-03-01T10:01:00+00:00" });
    const older = msg("o", { direction: "outbound", display_at: "2026-03-01T09:00:00+00:00", created_at: "2026-03-01T09:00:00+00:00" });
    const first = buildTimeline([a, b], false);
    const grown = reuseRows(first, buildTimeline([older, a, b], false));
    // "a" now follows a message of the same day: it lost its divider, so its row is new.
    expect(grown[1]).not.toBe(first[0]);
    expect(grown[1].divider).toBeNull();
    expect(grown[2]).toBe(first[1]);
    const edited = reuseRows(grown, buildTimeline([older, a, { ...b, text: "edited" }], false));
    expect(edited[2]).not.toBe(grown[2]);
    expect(edited[2].message.text).toBe("edited");
    expect(edited[1]).toBe(grown[1]);
  });
});
