// Every command the page's code sends is one the program serves: the backend's command table
// or the shell's own "shell:" commands. A call to anything else can only ever fail with the
// program's unknown-command refusal, so a screen built on it (a profile import, a tray badge,
// an avatar sync) fails however it is used.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const source = process.env.HALVO_SOURCE_DIR ?? join(__dirname, "..", "..", "..");
const pageRoot = join(__dirname, "..");

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      return name === "__tests__" ? [] : files(path);
    }
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

function served(): Set<string> {
  const table = readFileSync(join(source, "src/api/registry/command_table.cpp"), "utf8");
  const shell = readFileSync(join(source, "src/shell/plugins.cpp"), "utf8");
  return new Set([
    ...[...table.matchAll(/\{"([a-z_]+)",\s*(?:Sync|Async),/g)].map((m) => m[1]),
    ...[...shell.matchAll(/name == "(shell:[a-z_]+)"/g)].map((m) => m[1]),
  ]);
}

const snake = (camel: string) => camel.replace(/[A-Z]/g, (c) => "_" + c.toLowerCase());

// [file, command] for every `api.someCommand` (called, or passed on as a function) and every
// `invoke("some_command"` in the page's code.
function sentCommands(): [string, string][] {
  const found: [string, string][] = [];
  for (const path of files(pageRoot)) {
    const text = readFileSync(path, "utf8");
    const where = relative(pageRoot, path);
    for (const m of text.matchAll(/\bapi\s*\.\s*([a-zA-Z0-9]+)\b/g)) {
      found.push([where, snake(m[1])]);
    }
    for (const m of text.matchAll(/\binvoke\s*(?:<[^>]*>)?\(\s*"([a-z_:]+)"/g)) {
      found.push([where, m[1]]);
    }
  }
  return found;
}

// Sent only on an iPhone, whose own host answers it; the desktop program never sees it.
const PHONE_HOST_ONLY = new Set(["set_privacy_shield_light"]);

describe("commands the page sends", () => {
  it("are all served by the program", () => {
    const known = served();
    expect(known.has("send_message") && known.has("shell:dialog_open")).toBe(true);
    const sent = sentCommands();
    expect(sent.length).toBeGreaterThan(100);
    const unknown = sent.filter(([, cmd]) => !known.has(cmd) && !PHONE_HOST_ONLY.has(cmd)).map(([file, cmd]) => file + ": " + cmd);
    expect(unknown).toEqual([]);
  });

  it("reads calls the way the page writes them", () => {
    // The scan itself: a generic call and a shell command are both seen.
    const sent = new Set(sentCommands().map(([, cmd]) => cmd));
    for (const cmd of ["get_chat_messages_page", "send_message", "shell:dialog_save", "list_local_profiles"]) {
      expect(sent.has(cmd), cmd).toBe(true);
    }
  });
});
