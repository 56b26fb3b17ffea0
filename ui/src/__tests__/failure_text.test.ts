// What a person reads when a command fails: for every failure code the backend defines, a
// sentence from the catalogue of every language (or the screen's own fallback), never the code
// or the backend's English words.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { FAILURE_TEXTS, failureText } from "../api/failureText";
import { type Catalogue, flatten } from "../i18n/catalog";

const source = process.env.HALVO_SOURCE_DIR ?? join(__dirname, "..", "..", "..");
// The backend's table of failures: {"Name", "code", "english text", has_detail}.
const table = [...readFileSync(join(source, "src", "core", "app_error.cpp"), "utf8").matchAll(/\{"(\w+)",\s*"(\w+)",\s*"([^"]*)",\s*(true|false)\}/g)].map(
  (m) => ({ code: m[2], english: m[3] }),
);
const bundles = readdirSync(join(__dirname, "..", "i18n"))
  .filter((f) => f.endsWith(".json"))
  .map((f) => [f, flatten(JSON.parse(readFileSync(join(__dirname, "..", "i18n", f), "utf8")) as Catalogue)] as const);

describe("failure texts", () => {
  it("reads the backend's whole table", () => {
    expect(table.length).toBeGreaterThan(50);
    expect(table.map((e) => e.code)).toContain("wrong_backup_password");
  });

  it("maps only codes the backend has, to keys every language bundle holds", () => {
    const codes = new Set(table.map((e) => e.code));
    for (const [code, key] of Object.entries(FAILURE_TEXTS)) {
      expect(codes.has(code), code).toBe(true);
      for (const [file, keys] of bundles) {
        expect(typeof keys.get(key) === "string" && (keys.get(key) as string).length > 0, file + " " + key).toBe(true);
      }
    }
  });

  it.each(bundles)("in %s no code shows as itself or as the backend's words", (_, keys) => {
    const t = (key: string) => String(keys.get(key) ?? key);
    const fallback = String(keys.get("common.actionFailed"));
    for (const { code, english } of table) {
      const shown = failureText({ code, message: english + "detail" }, t, fallback);
      expect(shown, code).not.toContain(code);
      expect(shown === fallback || shown === t(FAILURE_TEXTS[code]), code).toBe(true);
      if (english) {
        expect(shown, code).not.toContain(english);
      }
    }
  });

  it.each<[string, unknown, string]>([
    ["a known code", { code: "wrong_backup_password", message: "wrong backup password" }, "The backup password is wrong."],
    ["an unknown code", { code: "no_such_code", message: "no such code" }, "fallback"],
    ["a failure without a code", { message: "backup integrity failed" }, "fallback"],
    ["a bare string", "backup integrity failed", "fallback"],
    ["the page's own failure keeps its words", new Error("The file could not be read."), "The file could not be read."],
  ])("%s", (_, error, want) => {
    const en = new Map(bundles.find(([f]) => f === "en.json")![1]);
    expect(failureText(error, (key) => String(en.get(key) ?? key), "fallback")).toBe(want);
  });
});
