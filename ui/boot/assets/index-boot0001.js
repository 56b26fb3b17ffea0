// The page's command and event client over either shell back end, and the boot steps that need
// the backend: show the version, then ask whether the window should be shown.
//
// GTK back end: window.webkit.messageHandlers.halvo.postMessage(text) answers with a reply text.
// Loopback back end: a WebSocket at /ipc on the page's own origin.
// Both speak {"cmd","args"} and answer {"ok":true,"value"} or {"ok":false,"error"}.

const listeners = new Map();

function dispatchEvent(name, payload) {
  for (const handler of listeners.get(name) || []) {
    try {
      handler(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

function gtkBridge() {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvo;
  if (!handler) {
    return null;
  }
  window.__halvoEvent = dispatchEvent;
  return async (cmd, args) => JSON.parse(await handler.postMessage(JSON.stringify({ cmd, args })));
}

function socketBridge() {
  let nextId = 1;
  const pending = new Map();
  const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ipc";
  const socket = new WebSocket(url);
  const open = new Promise((resolve, reject) => {
    socket.addEventListener("open", resolve, { once: true });
    socket.addEventListener("error", reject, { once: true });
  });
  socket.addEventListener("message", (message) => {
    const data = JSON.parse(message.data);
    if (typeof data.event === "string") {
      dispatchEvent(data.event, data.payload);
      return;
    }
    const waiter = pending.get(data.id);
    if (waiter) {
      pending.delete(data.id);
      waiter(data);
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
    return new Promise((resolve) => {
      pending.set(id, resolve);
      socket.send(JSON.stringify({ id, cmd, args }));
    });
  };
}

const transport = gtkBridge() || socketBridge();

export async function invoke(cmd, args = {}) {
  const reply = await transport(cmd, args);
  if (reply.ok) {
    return reply.value;
  }
  throw reply.error;
}

export function listen(name, handler) {
  if (!listeners.has(name)) {
    listeners.set(name, new Set());
  }
  listeners.get(name).add(handler);
  return () => listeners.get(name).delete(handler);
}

async function boot() {
  const version = document.getElementById("boot-version");
  try {
    const info = await invoke("get_version_info");
    version.textContent = "v" + info.app_version;
    document.documentElement.setAttribute("data-app-version", info.app_version);
  } catch (e) {
    version.textContent = "";
  }
  // A hidden window paints no frames, so the first animation frame may never come while the
  // window waits to be shown; a short timer stands in for it then.
  let asked = false;
  const ask = async () => {
    if (asked) {
      return;
    }
    asked = true;
    try {
      if (await invoke("should_show_main_window_on_startup")) {
        await invoke("shell:show_window");
      }
    } catch (e) {
      console.error(e);
    }
  };
  requestAnimationFrame(ask);
  setTimeout(ask, 250);
}

boot();
