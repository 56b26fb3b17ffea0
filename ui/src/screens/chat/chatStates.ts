// The message states the pane's poll compares: those from the oldest loaded message on. They are
// parsed by a worker (statesWorker.ts), so that a long chat's answer (megabytes of JSON) does not
// hold the page's thread: in a browser the worker reads them over its own socket; inside the
// program's window, whose calls go through the window's own bridge, the page receives the reply
// text and hands it to the worker unparsed. Wherever a worker cannot start they are read here.
import { api } from "../../api/commands";
import { pageToken } from "../../api/pageToken";
import { invokeText, isInsideShell } from "../../api/transport";
import { type Message, type MessageState, oldestStoredId, statesFromId } from "./messageModel";

type Answer = { seq: number; rows?: MessageState[]; error?: unknown };

const ANSWER_WAIT_MS = 30000;

let worker: Worker | null = null;
let workerFailed = false;
let nextSeq = 1;
const pending = new Map<number, { resolve: (rows: MessageState[]) => void; reject: (e: unknown) => void }>();

function startWorker(): Worker | null {
  if (worker || workerFailed) {
    return worker;
  }
  if (typeof Worker === "undefined") {
    workerFailed = true;
    return null;
  }
  try {
    worker = new Worker(new URL("./statesWorker.ts", import.meta.url), { type: "module" });
  } catch {
    workerFailed = true;
    return null;
  }
  worker.onmessage = (event: MessageEvent<Answer>) => {
    const waiter = pending.get(event.data.seq);
    if (!waiter) {
      return;
    }
    pending.delete(event.data.seq);
    if (event.data.rows) {
      waiter.resolve(event.data.rows);
    } else {
      waiter.reject(event.data.error);
    }
  };
  // A worker that cannot run (refused script, no socket) is given up for the page's life; the
  // waiting polls fail and the next ones read on this thread.
  worker.onerror = () => {
    workerFailed = true;
    worker?.terminate();
    worker = null;
    for (const waiter of pending.values()) {
      waiter.reject(new Error("states worker failed"));
    }
    pending.clear();
  };
  return worker;
}

export async function statesFromOldestLoaded(chatId: string, shown: readonly Message[]): Promise<readonly MessageState[]> {
  const oldestId = oldestStoredId(shown);
  const running = startWorker();
  if (!running) {
    return statesFromId(await api.getChatMessageStates<MessageState[]>(chatId), oldestId);
  }
  const text = isInsideShell() ? invokeText("get_chat_message_states", { chatId }) : null;
  const ask = text ? { text: await text, oldestId } : { chatId, token: pageToken(), oldestId };
  const seq = nextSeq++;
  return new Promise((resolve, reject) => {
    // A worker that never answers (a window that started it but cannot run it) must not hold the
    // pane's poll, which waits for this answer before it polls again.
    const timer = setTimeout(() => {
      if (pending.delete(seq)) {
        reject(new Error("states worker did not answer"));
      }
    }, ANSWER_WAIT_MS);
    pending.set(seq, {
      resolve: (rows) => {
        clearTimeout(timer);
        resolve(rows);
      },
      reject: (e) => {
        clearTimeout(timer);
        reject(e);
      },
    });
    running.postMessage({ seq, ...ask });
  });
}
