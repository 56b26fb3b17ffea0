// The clipboard: inside the program's window through the shell; in a browser through the
// page's clipboard API, falling back to the shell when that fails.
import { invoke, isInsideShell } from "../api/transport";

async function shellWrite(text: string): Promise<void> {
  await invoke("shell:clipboard_write_text", { text });
}

export async function copyTextToClipboard(text: string): Promise<void> {
  if (isInsideShell()) {
    return shellWrite(text);
  }
  try {
    if (!navigator.clipboard) {
      throw new Error("web clipboard unavailable");
    }
    await navigator.clipboard.writeText(text);
  } catch {
    await shellWrite(text);
  }
}

async function shellRead(): Promise<string> {
  const text = await invoke<unknown>("shell:clipboard_read_text", {});
  return typeof text === "string" ? text : "";
}

export async function readTextFromClipboard(): Promise<string> {
  if (isInsideShell()) {
    return shellRead();
  }
  try {
    if (!navigator.clipboard) {
      throw new Error("web clipboard unavailable");
    }
    return await navigator.clipboard.readText();
  } catch {
    return shellRead();
  }
}
