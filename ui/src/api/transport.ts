// The page's command and event client over either shell back end.
//
// GTK back end: window.webkit.messageHandlers.halvo.postMessage(text) answers with a reply text;
// events arrive as calls of window.__halvoEvent.
// Loopback back end: a WebSocket at /ipc on the page's own origin, with the page's token.
// Both speak {"cmd","args"} and answer {"ok":true,"value"} or {"ok":false,"error"}; events
// arrive as {"event","payload"}.
//
// When the socket closes (the program quit or crashed) every waiting call is rejected, later
// calls fail at once, and the connection-lost listeners run, so the page can say so instead of
// waiting forever. reconnect() opens a new socket on the same origin.

import { ipcSocketUrl } from "./pageToken";

export type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };
export type Transport = {
  call(cmd: string, args: unknown): Promise<Reply>;
  // The reply as the text it arrives in, for a caller that parses it elsewhere (a worker); only
  // where the reply comes as one text (the program's window).
  callText?(cmd: string, args: unknown): Promise<string>;
  reconnect(): Promise<void>;
  insideShell: boolean;
};
type Handler = (payload: unknown) => void;

declare global {
  interface Window {
    __halvoEvent?: (name: string, payload: unknown) => void;
    webkit?: { messageHandlers?: { halvo?: { postMessage(text: string): Promise<string> } } };
  }
}

// The text the page shows for a call that could not reach the program.
export const CONNECTION_LOST = "connection to Halvo lost";

export class EventHub {
  private readonly listeners = new Map<string, Set<Handler>>();

  dispatch(name: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(name) ?? [])]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  listen(name: string, handler: Handler): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    set.add(handler);
    return () => {
      set?.delete(handler);
    };
  }
}

export const events = new EventHub();
const lostListeners = new Set<() => void>();

function connectionLost(): void {
  for (const listener of [...lostListeners]) {
    try {
      listener();
    } catch (e) {
      console.error(e);
    }
  }
}

function gtkTransport(): Transport | null {
  const handler = window.webkit?.messageHandlers?.halvo;
  if (!handler) {
    return null;
  }
  window.__halvoEvent = (name, payload) => events.dispatch(name, payload);
  return {
    insideShell: true,
    call: async (cmd, args) => JSON.parse(await handler.postMessage(JSON.stringify({ cmd, args }))),
    callText: (cmd, args) => handler.postMessage(JSON.stringify({ cmd, args })),
    // The window lives exactly as long as the program, so there is nothing to reconnect.
    reconnect: async () => {},
  };
}

// The socket client; `open` makes a WebSocket (a parameter so that tests can give a fake one).
export function socketTransport(open: () => WebSocket): Transport {
  let nextId = 1;
  let pending = new Map<number, (reply: Reply) => void>();
  let socket: WebSocket;
  let ready: Promise<void>;
  let closed = false;

  const connect = () => {
    closed = false;
    socket = open();
    const current = socket;
    ready = new Promise<void>((resolve, reject) => {
      current.addEventListener("open", () => resolve(), { once: true });
      current.addEventListener("error", () => reject(new Error(CONNECTION_LOST)), { once: true });
      current.addEventListener("close", () => reject(new Error(CONNECTION_LOST)), { once: true });
    });
    ready.catch(() => {
      // A socket that never opens fails every waiting call with CONNECTION_LOST, and its close
      // runs the connection-lost listeners; this rejection itself has no one to tell.
    });
    current.addEventListener("message", (message) => {
      let data: { id?: number; event?: unknown; payload?: unknown };
      try {
        data = JSON.parse(String(message.data));
      } catch {
        return;
      }
      if (typeof data.event === "string") {
        events.dispatch(data.event, data.payload);
        return;
      }
      const waiter = typeof data.id === "number" ? pending.get(data.id) : undefined;
      if (waiter && data.id !== undefined) {
        pending.delete(data.id);
        waiter(data as Reply);
      }
    });
    current.addEventListener("close", () => {
      if (current !== socket) {
        return;
      }
      closed = true;
      const waiting = pending;
      pending = new Map();
      for (const waiter of waiting.values()) {
        waiter({ ok: false, error: CONNECTION_LOST });
      }
      connectionLost();
    });
  };
  connect();

  // WebSocket.OPEN, which the tests' fake sockets may lack.
  const OPEN = 1;
  let waitingForOpen = 0;
  const send = (cmd: string, args: unknown): Promise<Reply> => {
    if (closed) {
      return Promise.resolve({ ok: false, error: CONNECTION_LOST });
    }
    const id = nextId++;
    return new Promise<Reply>((resolve) => {
      pending.set(id, resolve);
      socket.send(JSON.stringify({ id, cmd, args }));
    });
  };

  return {
    insideShell: false,
    call: (cmd, args) => {
      // On an open socket with no earlier call still waiting for it, the command goes out in the
      // caller's task, ahead of whatever else that task does (a click's handler sends the chat's
      // page before it goes on to draw); the others wait for the socket, in call order.
      if (socket.readyState === OPEN && waitingForOpen === 0) {
        return send(cmd, args);
      }
      waitingForOpen++;
      return ready.then(
        () => {
          waitingForOpen--;
          return send(cmd, args);
        },
        (): Reply => {
          waitingForOpen--;
          return { ok: false, error: CONNECTION_LOST };
        },
      );
    },
    reconnect: async () => {
      if (!closed) {
        return;
      }
      connect();
      await ready;
    },
  };
}

function pageSocket(): WebSocket {
  return new WebSocket(ipcSocketUrl(location));
}

let active: Transport | null = null;

function transport(): Transport {
  if (!active) {
    active = gtkTransport() ?? socketTransport(pageSocket);
  }
  return active;
}

// Replaces the transport (tests only).
export function useTransport(replacement: Transport): void {
  active = replacement;
}

// Calls a backend command; rejects with the backend's rejection value (a text, or an object
// with code and message).
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const reply = await transport().call(cmd, args ?? {});
  if (reply.ok) {
    return reply.value as T;
  }
  throw reply.error;
}

// The unparsed reply text of a command ({"ok":true,"value"} or {"ok":false,"error"}), or null
// where the transport has no such text.
export function invokeText(cmd: string, args?: Record<string, unknown>): Promise<string> | null {
  const active = transport();
  return active.callText ? active.callText(cmd, args ?? {}) : null;
}

// Subscribes to a backend event; returns the unsubscribe function.
export function listen(name: string, handler: Handler): () => void {
  return events.listen(name, handler);
}

export function onConnectionLost(listener: () => void): () => void {
  lostListeners.add(listener);
  return () => {
    lostListeners.delete(listener);
  };
}

export function reconnect(): Promise<void> {
  return transport().reconnect();
}

// Whether the page runs inside the program's own window (not a browser on loopback).
export function isInsideShell(): boolean {
  return transport().insideShell;
}
