// No failure vanishes in the page's code: no rejection handler or catch block with nothing in
// it. A failure is shown, logged, or ignored by a handler whose comment says why; and the line
// a logged failure leaves names the command and the failure's code.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { failureLine } from "../app/failures";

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

// A handler that does nothing, `() => {}` (or gives back a constant and nothing else), as the
// rejection handler of `.catch(...)` or the second argument of `.then(...)`; and a catch block
// with nothing inside, not even a comment.
const SILENT = [
  /\.catch\(\s*(?:async\s*)?\(\s*\w*\s*\)\s*=>\s*(?:\{\s*\}|undefined|null|false|void 0)\s*\)/g,
  /\bcatch\s*(?:\(\s*\w+\s*\))?\s*\{\s*\}/g,
];
// An empty handler as the last argument of a call; it is silent when that call is `.then`.
const EMPTY_LAST_ARGUMENT = /,\s*(?:async\s*)?\(\s*\w*\s*\)\s*=>\s*\{\s*\}\s*,?\s*\)/g;

// Whether the call whose argument list holds `at` (and closes after it) is a `.then(`.
function insideThen(text: string, at: number): boolean {
  let depth = 0;
  for (let i = at; i >= 0; i--) {
    const c = text[i];
    if (c === ")" || c === "]" || c === "}") {
      depth++;
    } else if (c === "(" || c === "[" || c === "{") {
      if (depth === 0) {
        return c === "(" && /\.then\s*$/.test(text.slice(0, i));
      }
      depth--;
    }
  }
  return false;
}

function silentHandlers(text: string): string[] {
  const hits = [
    ...SILENT.flatMap((pattern) => [...text.matchAll(pattern)]),
    ...[...text.matchAll(EMPTY_LAST_ARGUMENT)].filter((m) => insideThen(text, m.index)),
  ];
  return hits.map((m) => {
    const line = text.slice(0, m.index).split("\n").length;
    return line + ": " + m[0].replace(/\s+/g, " ");
  });
}

describe("failures in the page's code", () => {
  it("the patterns find the silent forms and pass the ones that say why", () => {
    const cases: [string, number][] = [
      ["api.quitApp().catch(() => {});", 1],
      ["x.catch((e) => {})", 1],
      ["x.catch(() => undefined)", 1],
      ["p.then((v) => use(v), () => {});", 1],
      ["p.then(\n  (v) => use(v),\n  () => {},\n);", 1],
      ["try { run(); } catch {}", 1],
      ["try { run(); } catch (e) {\n}", 1],
      ["x.catch(logFailed(\"get_version_info\"))", 0],
      ["x.catch(() => {\n  // refused before the first gesture\n})", 0],
      ["try { run(); } catch {\n  // already closed\n}", 0],
      ["reconnect: async () => {},", 0],
      ["update(patch, key, stored, () => {})", 0],
    ];
    for (const [text, found] of cases) {
      expect(silentHandlers(text), text).toHaveLength(found);
    }
  });

  it("have no handler that drops them unsaid", () => {
    const found = files(pageRoot).flatMap((path) =>
      silentHandlers(readFileSync(path, "utf8")).map((hit) => relative(pageRoot, path) + ":" + hit),
    );
    expect(found).toEqual([]);
  });
});

describe("a logged failure's line", () => {
  it.each<[string, string, unknown, string]>([
    ["a command's failure: its code and text", "set_chat_pinned", { code: "internal", message: "database is locked" }, "[halvo] set_chat_pinned failed (internal): database is locked"],
    ["a failure with a code and no text", "lock_profile", { code: "profile_locked", message: "" }, "[halvo] lock_profile failed (profile_locked)"],
    ["the shell's plain text", "get_ui_prefs", "Command get_ui_prefs not found", "[halvo] get_ui_prefs failed (no code): Command get_ui_prefs not found"],
    ["the page's own error", "full refresh", new Error("connection to Halvo lost"), "[halvo] full refresh failed (no code): connection to Halvo lost"],
    ["nothing readable", "get_version_info", null, "[halvo] get_version_info failed (no code)"],
  ])("%s", (_what, command, error, line) => {
    expect(failureLine(command, error)).toBe(line);
  });
});
