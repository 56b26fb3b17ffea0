// Where the webview loads an attachment's bytes from, without copying them through the command
// channel: the custom scheme for images and audio, the backend's loopback media server for
// video (media elements cannot stream from a custom scheme), and the small helpers that keep
// attachment ids and tokens out of the console log.
import { withToken } from "../api/pageToken";
import { isInsideShell } from "../api/transport";

export type MediaServerInfo = { port: number; token: string };

// Set once by the application shell at start-up; none when the backend has no media server.
const holder: { info: MediaServerInfo | null } = { info: null };

export function setMediaServerInfo(info: MediaServerInfo | null | undefined): void {
  const ok = !!info && Number.isInteger(info.port) && info.port > 0 && typeof info.token === "string";
  holder.info = ok ? { port: info.port, token: info.token } : null;
}

export function mediaServerInfo(): MediaServerInfo | null {
  return holder.info;
}

// What the shell serves for the scheme path "attachment": the GTK window registers the scheme
// itself, the loopback back end serves a scheme "s" at "/s/..." on the page's own origin, where
// the address carries the page's token.
export function schemeAttachmentBase(): string {
  if (isInsideShell()) {
    return "halvo-media://localhost/attachment";
  }
  return window.location.origin + "/halvo-media/attachment";
}

export function mediaSchemeUrl(attachmentId: string, base: string = schemeAttachmentBase()): string {
  const address = base + "/" + encodeURIComponent(attachmentId);
  return base.startsWith("halvo-media:") ? address : withToken(address);
}

export function attachmentMediaUrl(attachmentId: string, base?: string): string {
  const info = holder.info;
  if (!info) {
    return mediaSchemeUrl(attachmentId, base);
  }
  return (
    "http://127.0.0.1:" + info.port + "/attachment/" + encodeURIComponent(attachmentId) + "?t=" + encodeURIComponent(info.token)
  );
}

export function withPosterPurpose(address: string): string {
  return address + (address.includes("?") ? "&" : "?") + "purpose=poster";
}

export function attachmentPosterUrl(attachmentId: string, base?: string): string {
  return withPosterPurpose(attachmentMediaUrl(attachmentId, base));
}

// For the console log: scheme, host and a fixed path, never the id or the token.
export function redactMediaUrl(address: string): string {
  try {
    const url = new URL(address);
    return url.protocol + "//" + (url.host || "<native>") + "/attachment/<id>";
  } catch {
    return "halvo-media:<unparsed>";
  }
}

// 32-bit FNV-1a over UTF-16 code units, as 8 hex digits: names an attachment in diagnostics
// without revealing its id.
export function fnv1aHex(text: string): string {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return (hash >>> 0).toString(16).padStart(8, "0");
}

// Mean Rec. 709 luminance of every step-th RGBA pixel; 0 when nothing was sampled.
export function averageLuminance(data: ArrayLike<number>, step = 16): number {
  const stride = Math.max(1, Math.floor(step)) * 4;
  let sum = 0;
  let count = 0;
  for (let i = 0; i + 2 < data.length; i += stride) {
    sum += 0.2126 * data[i] + 0.7152 * data[i + 1] + 0.0722 * data[i + 2];
    count++;
  }
  return count === 0 ? 0 : sum / count;
}
