// Pure rules of the message list: order and merge, the delta cursor and the states signature,
// message runs and day dividers, and the delivery state a bubble shows.

export type DeliveryDiagnostic = {
  state?: string;
  retry_count?: number;
  next_retry_at?: string | null;
  pending_recipient_count?: number;
};

export type Quote = { message_id: string; excerpt: string; author_public_key: string };

export type Message = {
  message_id: string;
  local_id?: string;
  chat_id: string;
  sender_public_key: string;
  direction: "inbound" | "outbound" | string;
  text: string;
  status: string;
  protocol_version?: string;
  envelope_version?: number;
  crypto_suite_version?: string;
  created_at: string;
  display_at: string;
  received_at?: string | null;
  quote?: Quote | null;
  attachment?: unknown;
  deleted_at?: string | null;
  edited_at?: string | null;
  delivery_diagnostic?: DeliveryDiagnostic | null;
};

export type MessageState = {
  message_id: string;
  status: string;
  created_at: string;
  delivery_diagnostic?: DeliveryDiagnostic | null;
};

export const PAGE_SIZE = 40;
export const RUN_GAP_SECONDS = 300;
const FULL_DATE_GAP_MS = 720 * 3600 * 1000;

export function isOptimistic(id: string): boolean {
  return id.startsWith("optimistic-");
}

// Sent by this profile and stored by the backend: an optimistic copy is not one yet.
export function isOwnMessage(m: Message, ownKey: string): boolean {
  return m.direction === "outbound" && m.sender_public_key === ownKey && !isOptimistic(m.message_id);
}

export function compareMessages(a: Message, b: Message): number {
  if (a.display_at !== b.display_at) {
    return a.display_at < b.display_at ? -1 : 1;
  }
  return a.message_id < b.message_id ? -1 : a.message_id > b.message_id ? 1 : 0;
}

// Each incoming message replaces the one with its id or is added; the result is sorted.
export function mergeMessages(current: Message[], incoming: Message[]): Message[] {
  const byId = new Map<string, Message>();
  for (const m of current) {
    byId.set(m.message_id, m);
  }
  for (const m of incoming) {
    byId.set(m.message_id, m);
  }
  return [...byId.values()].sort(compareMessages);
}

export function replaceMessage(current: Message[], id: string, next: Message): Message[] {
  return mergeMessages(
    current.filter((m) => m.message_id !== id),
    [next],
  );
}

export function diagnosticSummary(d: DeliveryDiagnostic | null | undefined): string {
  if (!d) {
    return "";
  }
  return [d.state ?? "", d.retry_count ?? "", d.next_retry_at ?? "", d.pending_recipient_count ?? ""].join(":");
}

export function statesSignature(rows: readonly MessageState[]): string {
  return rows
    .map((r) => [r.message_id, r.status, r.created_at, diagnosticSummary(r.delivery_diagnostic)].join("\u0000"))
    .join("\n");
}

// The newest time the backend has shown us: the receive time of inbound messages (their
// display time may lie in the past), the creation time of our own.
export function deltaCursor(messages: readonly Message[]): string {
  let best = "";
  for (const m of messages) {
    const t = m.direction === "inbound" ? (m.received_at ?? m.created_at) : m.created_at;
    if (t > best) {
      best = t;
    }
  }
  return best;
}

// The states rows from the one of the oldest stored message in `shown` on (states and list share
// one order); every row when that message is not among them or nothing stored is shown.
export function statesFromOldestShown(rows: readonly MessageState[], shown: readonly Message[]): readonly MessageState[] {
  return statesFromId(rows, oldestStoredId(shown));
}

export function oldestStoredId(shown: readonly Message[]): string | null {
  return shown.find((m) => !isOptimistic(m.message_id))?.message_id ?? null;
}

// The rows from the one of message `id` on; every row when there is no such row or no id.
export function statesFromId(rows: readonly MessageState[], id: string | null): readonly MessageState[] {
  if (id === null) {
    return rows;
  }
  const at = rows.findIndex((r) => r.message_id === id);
  return at <= 0 ? rows : rows.slice(at);
}

// The states rows from message `id` on, out of the text of a states command's reply; throws the
// reply's error for a refused command and an error for a reply that is not a list.
export function statesFromReplyText(text: string, id: string | null): readonly MessageState[] {
  const reply = JSON.parse(text) as { ok?: boolean; value?: unknown; error?: unknown };
  if (!reply.ok) {
    throw reply.error ?? new Error("no states");
  }
  if (!Array.isArray(reply.value)) {
    throw new Error("no states");
  }
  return statesFromId(reply.value as MessageState[], id);
}

// Whether the states rows say that loaded messages were deleted elsewhere: fewer rows than
// messages shown, or a stored message of `asked` (the list when the states were asked for) that
// has no row. The second covers the oldest loaded message: once it is gone the rows can no longer
// start at it and hold the whole chat, which is seldom shorter than the list.
export function statesShowDeletion(asked: readonly Message[], rows: readonly MessageState[]): boolean {
  if (rows.length < asked.length) {
    return true;
  }
  const ids = new Set(rows.map((r) => r.message_id));
  return asked.some((m) => !isOptimistic(m.message_id) && !ids.has(m.message_id));
}

// The list after a deletion elsewhere: messages with a row stay, and so do stored messages that
// were not in `asked` (they came after the states were read). An optimistic message stays only
// while `stillSending` holds for it: a failed or retried one is not known to the backend and goes.
export function keepAfterDeletion(
  merged: readonly Message[],
  asked: readonly Message[],
  rows: readonly MessageState[],
  stillSending: (m: Message) => boolean,
): Message[] {
  const keep = new Set(rows.map((r) => r.message_id));
  const before = new Set(asked.map((m) => m.message_id));
  return merged.filter((m) =>
    isOptimistic(m.message_id) ? stillSending(m) : keep.has(m.message_id) || !before.has(m.message_id),
  );
}

// The statuses and diagnostics of the states rows, where they differ.
export function applyStates(messages: Message[], rows: readonly MessageState[]): Message[] {
  const byId = new Map(rows.map((r) => [r.message_id, r]));
  let changed = false;
  const out = messages.map((m) => {
    const row = byId.get(m.message_id);
    if (!row) {
      return m;
    }
    if (row.status === m.status && diagnosticSummary(row.delivery_diagnostic) === diagnosticSummary(m.delivery_diagnostic)) {
      return m;
    }
    changed = true;
    return { ...m, status: row.status, delivery_diagnostic: row.delivery_diagnostic ?? null };
  });
  return changed ? out : messages;
}

// The quote excerpt: trimmed, at most 280 code points then an ellipsis.
export function quoteExcerpt(text: string): string {
  const points = Array.from(text.trim());
  return points.length > 280 ? points.slice(0, 280).join("") + "\u2026" : points.join("");
}

function senderKey(m: Message): string {
  return m.direction === "outbound" ? "out" : "in:" + m.sender_public_key;
}

// The times of a message as numbers, read once per message object: the timeline is rebuilt for
// the whole loaded list whenever a page arrives.
type Times = { display: number; created: number; day: number };
const parsedTimes = new WeakMap<Message, Times>();

function timesOf(m: Message): Times {
  let times = parsedTimes.get(m);
  if (!times) {
    const at = new Date(m.display_at);
    times = {
      display: at.getTime(),
      created: Date.parse(m.created_at),
      day: dayOf(at),
    };
    parsedTimes.set(m, times);
  }
  return times;
}

function sameRun(a: Message, b: Message): boolean {
  // A failed message ends its run: the run's footer is where its failure and retry show.
  if (senderKey(a) !== senderKey(b) || a.status === "failed") {
    return false;
  }
  const gap = Math.abs(timesOf(b).created - timesOf(a).created);
  return Number.isFinite(gap) && gap <= RUN_GAP_SECONDS * 1000;
}

export type Divider = { kind: "day" | "full"; at: string } | null;

export type TimelineRow = {
  message: Message;
  divider: Divider;
  runStart: boolean;
  runEnd: boolean;
};

// An ended call of the chat, from the call log or the "ended" member of a call state change.
export type CallLogEntry = {
  call_id: string;
  chat_id: string;
  ended_at: string;
  end_reason?: string | null;
  answered_at?: string | null;
  duration_seconds?: number | null;
};

// The length of an answered call as minutes and seconds ("4:05"), with hours when it ran that
// long ("1:02:03"); null for a call never answered.
export function callLengthText(entry: Pick<CallLogEntry, "answered_at" | "duration_seconds">): string | null {
  const total = entry.duration_seconds;
  if (!entry.answered_at || typeof total !== "number" || !Number.isFinite(total) || total < 0) {
    return null;
  }
  const whole = Math.round(total);
  const seconds = String(whole % 60).padStart(2, "0");
  const minutes = Math.floor(whole / 60) % 60;
  const hours = Math.floor(whole / 3600);
  return hours > 0 ? hours + ":" + String(minutes).padStart(2, "0") + ":" + seconds : minutes + ":" + seconds;
}

// A call event of the list: an ended call that reached the other side (one that found the peer
// offline or unverified never rang there).
export type CallRow = { call: CallLogEntry; divider: Divider };
export type TimelineItem = TimelineRow | CallRow;

const HIDDEN_END_REASONS = new Set(["peer_offline", "unverified"]);

export function isCallRow(item: TimelineItem): item is CallRow {
  return "call" in item;
}

// The list's key of an item: a message's id, or "call:" and the call's id.
export function timelineKey(item: TimelineItem): string {
  return isCallRow(item) ? "call:" + item.call.call_id : item.message.message_id;
}

// A call-log entry that can be placed among the messages: it names its call and ends at a
// readable time.
export function isPlaceableCall(entry: unknown): entry is CallLogEntry {
  if (!entry || typeof entry !== "object") {
    return false;
  }
  const { call_id, ended_at } = entry as Partial<CallLogEntry>;
  return typeof call_id === "string" && call_id !== "" && typeof ended_at === "string" && !Number.isNaN(Date.parse(ended_at));
}

// The call log with `entry` in it (a newer copy of a call replaces the old), newest first.
export function mergeCallLog(log: readonly CallLogEntry[], entry: CallLogEntry): CallLogEntry[] {
  return [...log.filter((c) => c.call_id !== entry.call_id), entry].sort((a, b) => Date.parse(b.ended_at) - Date.parse(a.ended_at));
}

type Dated = { at: string; time: number; day: number; message: Message | null; call: CallLogEntry | null; key: string };

function dayOf(at: Date): number {
  // The calendar date in local time; NaN for an unreadable time, which matches no other.
  return at.getFullYear() * 10000 + at.getMonth() * 100 + at.getDate();
}

// Messages (already in list order) and the shown calls, by their instant, ties by item key.
function datedItems(messages: readonly Message[], calls: readonly CallLogEntry[]): Dated[] {
  const fromMessage = (m: Message): Dated => {
    const t = timesOf(m);
    return { at: m.display_at, time: t.display, day: t.day, message: m, call: null, key: "message:" + m.message_id };
  };
  const shown = calls
    .filter((c) => !HIDDEN_END_REASONS.has(c.end_reason ?? ""))
    .map((c): Dated => {
      const at = new Date(c.ended_at);
      return { at: c.ended_at, time: at.getTime(), day: dayOf(at), message: null, call: c, key: "call:" + c.call_id };
    })
    .sort((a, b) => a.time - b.time || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  const out: Dated[] = [];
  let c = 0;
  for (const m of messages) {
    const item = fromMessage(m);
    while (c < shown.length && (shown[c].time < item.time || (shown[c].time === item.time && shown[c].key < item.key))) {
      out.push(shown[c++]);
    }
    out.push(item);
  }
  while (c < shown.length) {
    out.push(shown[c++]);
  }
  return out;
}

// Rows of the list with their day dividers and the run flags that decide the author line and
// the footer, with the chat's call events among the messages. In the self chat every message
// stands alone; a call event ends the run before it.
export function buildTimeline(messages: readonly Message[], selfChat: boolean): TimelineRow[];
export function buildTimeline(messages: readonly Message[], selfChat: boolean, calls: readonly CallLogEntry[]): TimelineItem[];
export function buildTimeline(messages: readonly Message[], selfChat: boolean, calls: readonly CallLogEntry[] = []): TimelineItem[] {
  const items = datedItems(messages, calls);
  const rows: TimelineItem[] = [];
  items.forEach((item, i) => {
    const prev = i > 0 ? items[i - 1] : null;
    let divider: Divider = null;
    if (!prev) {
      divider = { kind: "day", at: item.at };
    } else if (prev.day !== item.day) {
      divider = { kind: item.time - prev.time >= FULL_DATE_GAP_MS ? "full" : "day", at: item.at };
    }
    if (item.call) {
      rows.push({ call: item.call, divider });
      return;
    }
    const m = item.message!;
    const runStart = selfChat || !prev?.message || divider !== null || !sameRun(prev.message, m);
    rows.push({ message: m, divider, runStart, runEnd: true });
    if (!runStart) {
      (rows[i - 1] as TimelineRow).runEnd = false;
    }
  });
  return rows;
}

function sameDivider(a: Divider, b: Divider): boolean {
  return a === b || (!!a && !!b && a.kind === b.kind && a.at === b.at);
}

// The rows of `next`, each replaced by the row of `previous` with the same key when that row
// says the same (same message or call object, divider and run flags), so that a list that grew by
// a page hands its unchanged rows to the renderer as the same objects and they are not drawn again.
export function reuseRows<T extends TimelineItem>(previous: readonly T[], next: T[]): T[] {
  if (!previous.length) {
    return next;
  }
  const byKey = new Map(previous.map((r) => [timelineKey(r), r]));
  return next.map((row) => {
    const old = byKey.get(timelineKey(row));
    if (!old || !sameDivider(old.divider, row.divider)) {
      return row;
    }
    if (isCallRow(old) && isCallRow(row)) {
      return old.call === row.call ? old : row;
    }
    if (!isCallRow(old) && !isCallRow(row)) {
      return old.message === row.message && old.runStart === row.runStart && old.runEnd === row.runEnd ? old : row;
    }
    return row;
  });
}

export type DisplayState =
  | { kind: "none" }
  | {
      kind: "spinner" | "waiting" | "sent" | "delivered" | "read" | "failed" | "deferred";
      tooltipKey: string;
      eta?: number | null;
      etaUnit?: "seconds" | "minutes";
    };

export type TransportState = { loadState: "loading" | "ready" | "error"; channelState?: string | null };

// Seconds until the next retry, rounded up, or null when none is due in the future.
export function retryEta(d: DeliveryDiagnostic | null | undefined, nowMs: number): { count: number; unit: "seconds" | "minutes" } | null {
  if (!d?.next_retry_at) {
    return null;
  }
  const at = Date.parse(d.next_retry_at);
  if (!Number.isFinite(at)) {
    return null;
  }
  const seconds = Math.ceil((at - nowMs) / 1000);
  if (seconds <= 0) {
    return null;
  }
  return seconds < 60 ? { count: seconds, unit: "seconds" } : { count: Math.ceil(seconds / 60), unit: "minutes" };
}

// A stored message whose file is still streaming to the recipient.
export function isUploading(m: Pick<Message, "message_id" | "attachment">): boolean {
  const a = m.attachment as { sent_bytes?: number | null; size_bytes?: number } | null | undefined;
  if (!a || isOptimistic(m.message_id)) {
    return false;
  }
  const sent = a.sent_bytes ?? 0;
  return sent > 0 && sent < (a.size_bytes ?? 0);
}

// What the status corner of an outbound bubble shows.
export function outboundStatus(
  m: Pick<Message, "message_id" | "status" | "delivery_diagnostic" | "attachment">,
  transport: TransportState,
  nowMs: number,
): DisplayState {
  const d = m.delivery_diagnostic ?? null;
  if (isUploading(m) && m.status !== "failed") {
    return { kind: "spinner", tooltipKey: "messageStatus.detail.sendingFile" };
  }
  if (m.status === "read") {
    return { kind: "read", tooltipKey: "messageStatus.detail.read" };
  }
  if (m.status === "failed") {
    return { kind: "failed", tooltipKey: "messageStatus.detail.failed" };
  }
  if (d?.state === "deferred") {
    return { kind: "deferred", tooltipKey: "messageStatus.detail.deferred" };
  }
  let state: string;
  if (m.status === "delivered" || m.status === "sent") {
    state = m.status;
  } else if (isOptimistic(m.message_id)) {
    state = "preparing";
  } else if (m.status === "pending") {
    const channel = transport.channelState ?? "";
    if (transport.loadState === "loading" || channel === "none" || channel === "unknown" || channel === "unavailable") {
      state = "searchingTransport";
    } else if (channel === "ready") {
      state = "sending";
    } else {
      state = "queued";
    }
  } else {
    return { kind: "none" };
  }
  if (d?.state === "no_route") {
    state = "searchingTransport";
  } else if (d?.next_retry_at) {
    state = "queued";
  }
  if (state === "sent") {
    return { kind: "sent", tooltipKey: "messageStatus.detail.sent" };
  }
  if (state === "delivered") {
    return { kind: "delivered", tooltipKey: "messageStatus.detail.delivered" };
  }
  const eta = retryEta(d, nowMs);
  let tooltipKey = "messageStatus.detail." + state;
  if (state === "searchingTransport") {
    const channel = transport.channelState ?? "";
    if (transport.loadState === "loading") {
      tooltipKey = "messageStatus.detail.searchingRoutes";
    } else if (channel === "none" || channel === "unavailable") {
      tooltipKey = "messageStatus.detail.noRoute";
    } else if (channel === "unknown") {
      tooltipKey = "messageStatus.detail.routeUnknown";
    } else {
      tooltipKey = "messageStatus.detail.searchingRoutes";
    }
  }
  if (d?.state === "no_route") {
    // Parked until the contact can be reached: nothing is being sent, so no spinner; the row
    // says it waits for the contact. A park ends on any sign of the contact, so its long timer
    // is only a fallback and would mislead ("in 30m"); a wait under a minute is named.
    const shortWait = eta && eta.unit === "seconds" ? eta : null;
    tooltipKey = shortWait ? "messageStatus.detail.noRouteWithEta" : "messageStatus.detail.noRoute";
    return { kind: "waiting", tooltipKey, eta: shortWait?.count ?? null, etaUnit: shortWait?.unit };
  } else if (d?.state === "retrying") {
    tooltipKey = eta ? "messageStatus.detail.retryingWithEta" : "messageStatus.detail.retrying";
  }
  return { kind: "spinner", tooltipKey, eta: eta?.count ?? null, etaUnit: eta?.unit };
}
