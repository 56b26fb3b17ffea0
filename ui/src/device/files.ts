// File helpers shared by the screens: base64 both ways, file-name stems and time stamps, and a
// browser download of bytes made in the page.

// Standard base64; the bytes go through String.fromCharCode in slices so that large inputs
// do not exhaust the call stack.
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 32768) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
  }
  return btoa(binary);
}

export function base64ToBytes(b64: string): Uint8Array {
  const binary = atob(b64);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) {
    out[i] = binary.charCodeAt(i);
  }
  return out;
}

// A text made safe as a file-name stem; "halvo-profile" when nothing is left.
export function sanitizeFileStem(text: string): string {
  const stem = text
    .trim()
    // eslint-disable-next-line no-control-regex
    .replace(/[<>:"/\\|?*\u0000-\u001f]/g, "-")
    .replace(/\s+/g, "-")
    .replace(/-+/g, "-")
    .replace(/^-/, "")
    .replace(/-$/, "");
  return stem === "" ? "halvo-profile" : stem;
}

// Local time as YYYYMMDD-HHMMSS.
export function fileTimestamp(time: Date = new Date()): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return (
    String(time.getFullYear()).padStart(4, "0") +
    two(time.getMonth() + 1) +
    two(time.getDate()) +
    "-" +
    two(time.getHours()) +
    two(time.getMinutes()) +
    two(time.getSeconds())
  );
}

// Hands `data` to the browser as a download named `name` (where the shell has no save dialog);
// the blob address is revoked once the click has started the download.
export function downloadFile(data: BlobPart, name: string, type: string): void {
  const url = URL.createObjectURL(new Blob([data], { type }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 1000);
}
