// The page's command and event client over either shell back end.
//
// GTK back end: window.webkit.messageHandlers.halvo.postMessage(text) answers with a reply text.
// Loopback back end: a WebSocket at /ipc on the page's own origin.
// Both speak {"cmd","args"} and answer {"ok":true,"value"} or {"ok":false,"error"}; events
// arrive as {"event","payload"} (GTK: a call of window.__halvoEvent).

type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };
type Transport = (cmd: string, args: unknown) => Promise<Reply>;
type Handler = (payload: unknown) => void;

declare global {
  interface Window {
    __halvoEvent?: (name: string, payload: unknown) => void;
    webkit?: { messageHandlers?: { halvo?: { postMessage(text: string): Promise<string> } } };
  }
}

const listeners = new Map<string, Set<Handler>>();

function dispatch(name: string, payload: unknown): void {
  for (const handler of listeners.get(name) ?? []) {
    try {
      handler(payload);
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
  window.__halvoEvent = dispatch;
  return async (cmd, args) => JSON.parse(await handler.postMessage(JSON.stringify({ cmd, args })));
}

function socketTransport(): Transport {
  let nextId = 1;
  const pending = new Map<number, (reply: Reply) => void>();
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const socket = new WebSocket(scheme + location.host + "/ipc");
  const open = new Promise<void>((resolve, reject) => {
    socket.addEventListener("open", () => resolve(), { once: true });
    socket.addEventListener("error", () => reject(new Error("connection failed")), { once: true });
  });
  socket.addEventListener("message", (message) => {
    const data = JSON.parse(String(message.data));
    if (typeof data.event === "string") {
      dispatch(data.event, data.payload);
      return;
    }
    const waiter = pending.get(data.id);
    if (waiter) {
      pending.delete(data.id);
      waiter(data as Reply);
    }
  });
  socket.addEventListener("close", () => {
    for (const waiter of pending.values()) {
      waiter({ ok: false, error: "connection closed" });
    }
    pending.clear();
  });
  return async (cmd, args) => {
    await open;
    const id = nextId++;
    return new Promise<Reply>((resolve) => {
      pending.set(id, resolve);
      socket.send(JSON.stringify({ id, cmd, args }));
    });
  };
}

const transport: Transport = gtkTransport() ?? socketTransport();

// Calls a backend command; rejects with the backend's rejection value (a text, or an object
// with code and message).
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const reply = await transport(cmd, args);
  if (reply.ok) {
    return reply.value as T;
  }
  throw reply.error;
}

// Subscribes to a backend event; returns the unsubscribe function.
export function listen(name: string, handler: Handler): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(handler);
  return () => {
    set?.delete(handler);
  };
}
