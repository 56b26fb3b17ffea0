// A worker of the chat pane: reads a chat's message states over an IPC socket of its own and
// parses them here, off the page's thread. A long chat answers with every message's state (a
// hundred thousand rows are megabytes of JSON); the pane needs only those from its oldest loaded
// message on, so only those cross back.
//
// Inside the program's window the page has no socket; it hands over the reply text instead,
// and only the parsing happens here.
//
// In: {seq, chatId, token, oldestId} or {seq, text, oldestId}. Out: {seq, rows} or {seq, error}.
// The worker's own address carries no token, so the page hands its token over with each ask.
import { ipcSocketUrl } from "../../api/pageToken";
import { type MessageState, statesFromId, statesFromReplyText } from "./messageModel";

type Ask = { seq: number; chatId?: string; token?: string | null; text?: string; oldestId: string | null };

let socket: WebSocket | null = null;
let ready: Promise<WebSocket> | null = null;
let nextId = 1;
const waiting = new Map<number, (reply: { ok?: boolean; value?: unknown; error?: unknown }) => void>();

function connect(token: string | null): Promise<WebSocket> {
  if (ready) {
    return ready;
  }
  const opened = new WebSocket(ipcSocketUrl(self.location, token));
  socket = opened;
  ready = new Promise((resolve, reject) => {
    opened.addEventListener("open", () => resolve(opened), { once: true });
    opened.addEventListener("error", () => reject(new Error("socket failed")), { once: true });
  });
  opened.addEventListener("message", (message) => {
    let reply: { id?: number; ok?: boolean; value?: unknown; error?: unknown };
    try {
      reply = JSON.parse(String(message.data));
    } catch {
      return;
    }
    const done = typeof reply.id === "number" ? waiting.get(reply.id) : undefined;
    if (done && reply.id !== undefined) {
      waiting.delete(reply.id);
      done(reply);
    }
  });
  opened.addEventListener("close", () => {
    if (socket === opened) {
      socket = null;
      ready = null;
    }
    for (const done of waiting.values()) {
      done({ ok: false, error: "connection closed" });
    }
    waiting.clear();
  });
  return ready;
}

self.onmessage = async (event: MessageEvent<Ask>) => {
  const { seq, chatId, token, text, oldestId } = event.data;
  if (typeof text === "string") {
    try {
      self.postMessage({ seq, rows: statesFromReplyText(text, oldestId) });
    } catch (e) {
      self.postMessage({ seq, error: e instanceof Error ? e.message : e });
    }
    return;
  }
  try {
    const open = await connect(token ?? null);
    const id = nextId++;
    const reply = await new Promise<{ ok?: boolean; value?: unknown; error?: unknown }>((resolve) => {
      waiting.set(id, resolve);
      open.send(JSON.stringify({ id, cmd: "get_chat_message_states", args: { chatId } }));
    });
    if (!reply.ok || !Array.isArray(reply.value)) {
      self.postMessage({ seq, error: reply.error ?? "no states" });
      return;
    }
    self.postMessage({ seq, rows: statesFromId(reply.value as MessageState[], oldestId) });
  } catch (e) {
    ready = null;
    self.postMessage({ seq, error: String(e) });
  }
};
