// @vitest-environment jsdom
// Where the clipboard is read from and written to: the shell's clipboard inside the program's
// window, the page's clipboard API in a browser, and the shell again when the page's API is
// missing or refuses.
import { afterEach, describe, expect, it } from "vitest";
import { type Reply, useTransport } from "../api/transport";
import { copyTextToClipboard, readTextFromClipboard } from "../device/clipboard";

type Page = "api" | "refusing" | "none";

let calls: [string, unknown][];
let pageClipboard: string;

function setUp(insideShell: boolean, page: Page, shellText: unknown) {
  calls = [];
  pageClipboard = "page text";
  const refuse = async () => {
    throw new DOMException("Read permission denied.", "NotAllowedError");
  };
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value:
      page === "none"
        ? undefined
        : page === "refusing"
          ? { readText: refuse, writeText: refuse }
          : { readText: async () => pageClipboard, writeText: async (text: string) => void (pageClipboard = text) },
  });
  useTransport({
    call: async (cmd, args): Promise<Reply> => {
      calls.push([cmd, args]);
      return { ok: true, value: cmd === "shell:clipboard_read_text" ? shellText : null };
    },
    reconnect: async () => {},
    insideShell,
  });
}

afterEach(() => {
  Object.defineProperty(navigator, "clipboard", { configurable: true, value: undefined });
});

describe("the clipboard", () => {
  it.each<[string, boolean, Page, unknown, string, string[]]>([
    ["inside the window the shell's clipboard is read, not the page's", true, "api", "shell text", "shell text", ["shell:clipboard_read_text"]],
    ["a browser reads the page's clipboard", false, "api", "shell text", "page text", []],
    ["a browser whose page refuses falls back to the shell", false, "refusing", "shell text", "shell text", ["shell:clipboard_read_text"]],
    ["a browser without the page's clipboard falls back to the shell", false, "none", "shell text", "shell text", ["shell:clipboard_read_text"]],
    ["a shell answer that is no text reads as empty", true, "api", null, "", ["shell:clipboard_read_text"]],
  ])("%s", async (_what, insideShell, page, shellText, read, commands) => {
    setUp(insideShell, page, shellText);
    expect(await readTextFromClipboard()).toBe(read);
    expect(calls.map(([cmd]) => cmd)).toEqual(commands);
  });

  it.each<[string, boolean, Page, string[]]>([
    ["inside the window text goes to the shell's clipboard", true, "api", ["shell:clipboard_write_text"]],
    ["a browser writes to the page's clipboard", false, "api", []],
    ["a browser whose page refuses writes through the shell", false, "refusing", ["shell:clipboard_write_text"]],
  ])("%s", async (_what, insideShell, page, commands) => {
    setUp(insideShell, page, "");
    await copyTextToClipboard("invite");
    expect(calls).toEqual(commands.map((cmd) => [cmd, { text: "invite" }]));
    expect(pageClipboard).toBe(commands.length ? "page text" : "invite");
  });
});
