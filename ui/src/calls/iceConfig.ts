// The peer connection's ICE configuration, built from the backend's ICE servers, and the small
// words the call diagnostics use for servers and candidates.

export type IceServerEntry = { urls: string[]; username?: string | null; credential?: string | null };
export type IceServer = { urls: string[]; username?: string; credential?: string };
export type IceConfig = { iceServers: IceServer[]; iceTransportPolicy?: "relay" };
export type LogLine = { level: "info" | "warn"; message: string };

// Used when the backend has no servers for the peer (or cannot say): one public STUN server.
export const FALLBACK_STUN_URL = "stun:stun.l.google.com:19302";

const isTurnUrl = (url: string) => url.startsWith("turn:") || url.startsWith("turns:");
const isStunUrl = (url: string) => url.startsWith("stun:") || url.startsWith("stuns:");

export function serverKind(entry: IceServerEntry): "turn" | "stun" | "unknown" {
  const urls = entry.urls ?? [];
  if (urls.some(isTurnUrl)) {
    return "turn";
  }
  return urls.some(isStunUrl) ? "stun" : "unknown";
}

// The scheme of a server URL as the candidate-error line names it.
export function serverScheme(url: string | null | undefined): string {
  const u = url ?? "";
  for (const scheme of ["turns", "turn", "stuns", "stun"]) {
    if (u.startsWith(scheme + ":")) {
      return scheme;
    }
  }
  return "unknown";
}

// The word after " typ " in a candidate line ("host", "srflx", "relay", ...).
export function candidateType(line: string | null | undefined): string {
  const match = / typ (\S+)/.exec(line ?? "");
  return match ? match[1] : "unknown";
}

// `servers` is the backend's list, or null when asking for it failed. `forced` turns on the
// relay-only diagnostic, which applies only when some server is a TURN server: a relay-only
// policy without one would never connect.
export function buildIceConfig(servers: IceServerEntry[] | null, forced: boolean): { config: IceConfig; lines: LogLine[] } {
  const lines: LogLine[] = [];
  if (!servers || servers.length === 0) {
    if (forced) {
      lines.push({ level: "warn", message: "FORCE-RELAY requested but ICE config fell back to stun-only; using default policy" });
    }
    lines.push({ level: "info", message: "ICE config fallback=stun-only" });
    return { config: { iceServers: [{ urls: [FALLBACK_STUN_URL] }] }, lines };
  }
  const turnUrls = servers.flatMap((s) => (s.urls ?? []).filter(isTurnUrl)).length;
  lines.push({
    level: "info",
    message:
      "ICE config prepared servers=" + servers.length + " kinds=" + servers.map(serverKind).join(",") + " turnUrls=" + turnUrls,
  });
  const iceServers = servers.map((s) => {
    const out: IceServer = { urls: [...(s.urls ?? [])] };
    if (s.username !== null && s.username !== undefined) {
      out.username = s.username;
    }
    if (s.credential !== null && s.credential !== undefined) {
      out.credential = s.credential;
    }
    return out;
  });
  const config: IceConfig = { iceServers };
  if (forced && turnUrls > 0) {
    config.iceTransportPolicy = "relay";
    lines.push({ level: "warn", message: "FORCE-RELAY diagnostic active: iceTransportPolicy=relay" });
  } else if (forced) {
    lines.push({ level: "warn", message: "FORCE-RELAY requested but no TURN urls; using default policy" });
  }
  return { config, lines };
}

