// Every language bundle next to en.json against the English catalogue: the same nested keys, in
// each text (and in each plural form) the same placeholders, no empty text, plural forms only
// where English counts and then with exactly the language's categories; and the catalogue
// takes each bundle as it is shipped.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { type Catalogue, TextCatalogue } from "../i18n/catalog";
import english from "../i18n/en.json";
import { LOCALES, type Locale } from "../i18n/locales";

const folder = join(__dirname, "..", "i18n");
const files = readdirSync(folder).filter((f) => f.endsWith(".json") && f !== "en.json");
const bundles = files.map((f) => [f.slice(0, -".json".length), JSON.parse(readFileSync(join(folder, f), "utf8"))] as const);

const names = (text: string) => [...new Set([...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]))].sort().join(",");

// All the differences between a bundle's tree and the English one, as readable lines.
function differences(locale: string, ours: unknown, theirs: unknown, path: string, out: string[]) {
  if (typeof ours === "string") {
    const forms: [string, unknown][] = [];
    if (typeof theirs === "string") {
      forms.push([path, theirs]);
    } else if (theirs && typeof theirs === "object" && !Array.isArray(theirs) && ours.includes("{{count}}")) {
      const want = [...new Intl.PluralRules(locale).resolvedOptions().pluralCategories].sort().join(",");
      const got = Object.keys(theirs).sort().join(",");
      if (got !== want) {
        out.push(`${path}: plural categories ${got}, the language has ${want}`);
      }
      for (const [category, text] of Object.entries(theirs)) {
        forms.push([path + "." + category, text]);
      }
    } else {
      out.push(`${path}: ${JSON.stringify(theirs)} where English has a text`);
    }
    for (const [where, text] of forms) {
      if (typeof text !== "string" || text.trim() === "") {
        out.push(`${where}: empty`);
      } else if (names(text) !== names(ours)) {
        out.push(`${where}: placeholders {${names(text)}}, English {${names(ours)}}`);
      }
    }
    return;
  }
  if (!theirs || typeof theirs !== "object" || Array.isArray(theirs)) {
    out.push(`${path}: ${JSON.stringify(theirs)} where English has a group`);
    return;
  }
  const mine = ours as Record<string, unknown>;
  const other = theirs as Record<string, unknown>;
  for (const key of Object.keys(mine)) {
    const at = path ? path + "." + key : key;
    if (!(key in other)) {
      out.push(`${at}: missing`);
    } else {
      differences(locale, mine[key], other[key], at, out);
    }
  }
  for (const key of Object.keys(other)) {
    if (!(key in mine)) {
      out.push(`${path ? path + "." + key : key}: not in English`);
    }
  }
}

describe("the language bundles", () => {
  it("are named by interface languages", () => {
    expect(bundles.map(([locale]) => locale).filter((l) => !(LOCALES as readonly string[]).includes(l))).toEqual([]);
  });

  it.each(bundles)("%s matches the English catalogue", async (locale, tree) => {
    const out: string[] = [];
    differences(locale, english, tree, "", out);
    expect(out).toEqual([]);
    // The language names are each language's own, the same in every bundle.
    expect(tree.locale).toEqual({ ...english.locale, label: tree.locale.label });
    const c = new TextCatalogue(english as Catalogue, async () => tree as Catalogue);
    await c.change(locale as Locale);
    expect(c.has(locale as Locale)).toBe(true);
  });
});

describe("the comparison", () => {
  // Faults a bundle may have, each as an edit of a faultless copy and the line it must give.
  const cases: [string, string, (t: Record<string, any>) => void, string][] = [
    ["a missing key", "de", (t) => delete t.auth.unlock, "auth.unlock: missing"],
    ["an extra key", "de", (t) => (t.auth.extra = "x"), "auth.extra: not in English"],
    ["an empty text", "de", (t) => (t.auth.unlock = " "), "auth.unlock: empty"],
    ["a renamed placeholder", "de", (t) => (t.auth.welcomeBack = "Hallo {{name}}"), "auth.welcomeBack: placeholders {name}, English {username}"],
    ["a group turned text", "de", (t) => (t.calls.phase = "x"), 'calls.phase: "x" where English has a group'],
    ["a wrong category", "ru", (t) => (t.chat.unread = { one: "{{count}}", other: "{{count}}" }), "chat.unread: plural categories one,other, the language has few,many,one,other"],
    ["a form without the count", "de", (t) => (t.chat.unread = { one: "eins", other: "{{count}}" }), "chat.unread.one: placeholders {}, English {count}"],
    ["forms where nothing is counted", "de", (t) => (t.auth.unlock = { one: "a", other: "b" }), 'auth.unlock: {"one":"a","other":"b"} where English has a text'],
  ];
  it.each(cases)("finds %s", (_, locale, edit, line) => {
    const tree = structuredClone(english) as Record<string, any>;
    edit(tree);
    const out: string[] = [];
    differences(locale, english, tree, "", out);
    expect(out).toEqual([line]);
  });
});
