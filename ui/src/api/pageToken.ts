// The loopback back end's per-run token. The program opens the page at "/?t=<token>"; the page
// reads it from its own address once and presents it on every request that needs it: the IPC
// socket and the media addresses it builds. It is never put in a cookie: cookies are scoped by
// host, not by port, so a cookie would be sent to every other web server on 127.0.0.1 that the
// same browser opens. Inside the program's window there is no token (the window talks to the
// program over its own bridge).

function readToken(search: string): string | null {
  try {
    const value = new URLSearchParams(search).get("t");
    return value ? value : null;
  } catch {
    return null;
  }
}

const token: string | null = typeof location === "undefined" ? null : readToken(location.search);

export function pageToken(): string | null {
  return token;
}

// `address` with the token as its query parameter "t" (an address without a token left as it is).
export function withToken(address: string, value: string | null = token): string {
  if (!value) {
    return address;
  }
  return address + (address.includes("?") ? "&" : "?") + "t=" + encodeURIComponent(value);
}

// The IPC socket's address on the origin of `where` (the page's, or a worker's).
export function ipcSocketUrl(where: { protocol: string; host: string }, value: string | null = token): string {
  const scheme = where.protocol === "https:" ? "wss://" : "ws://";
  return withToken(scheme + where.host + "/ipc", value);
}
