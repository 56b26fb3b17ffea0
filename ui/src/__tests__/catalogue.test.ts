// The text catalogue: the English key tree, placeholders, language tags, and the loader's
// fallback to English for bundles that fail to load or are incomplete.
import { describe, expect, it, vi } from "vitest";
import { bundleProblem, type Catalogue, flatten, interpolate, TextCatalogue } from "../i18n/catalog";
import english from "../i18n/en.json";
import { directionOf, LOCALES, normalizeLocale } from "../i18n/locales";

const keys = flatten(english as Catalogue);

// A copy of the English tree with every text replaced by `mark(text)`.
function translated(mark: (text: string) => string, tree: Catalogue = english as Catalogue): Catalogue {
  return Object.fromEntries(
    Object.entries(tree).map(([k, v]) => [k, typeof v === "string" ? mark(v) : translated(mark, v)]),
  );
}

describe("the English catalogue", () => {
  it("holds the 941 keys in 37 groups, every one with a text", () => {
    expect(keys.size).toBe(941);
    expect(Object.keys(english)).toHaveLength(37);
    const counts: Record<string, number> = { auth: 30, common: 26, locale: 21, bootstrap: 100, profile: 89 };
    for (const [group, count] of Object.entries(counts)) {
      expect([...keys.keys()].filter((k) => k.startsWith(group + ".")), group).toHaveLength(count);
    }
    for (const [key, text] of keys) {
      expect(typeof text === "string" && text.length > 0, key).toBe(true);
    }
  });

  it("has the texts the profile screens show", () => {
    const c = new TextCatalogue();
    expect(c.t("auth.wrongPassword")).toBe("Wrong password");
    expect(c.t("auth.welcomeBack", { username: "Alice" })).toBe("Welcome back, Alice");
    expect(c.t("profile.card.errors.tooLong", { max: 2048 })).toBe("Maximum 2048 characters.");
    expect(c.t("locale.ar")).toBe("العربية");
    for (const code of LOCALES) {
      expect(keys.has("locale." + code), code).toBe(true);
    }
  });

  it("inserts placeholder values as they are, markup included", () => {
    expect(interpolate("Hi {{name}}", { name: "<b>x</b>" })).toBe("Hi <b>x</b>");
    expect(interpolate("{{a}} and {{b}}", { a: 1 })).toBe("1 and {{b}}");
  });
});

describe("language tags", () => {
  const cases: [unknown, string][] = [
    ["pt_BR", "pt"], ["zh-TW", "zh-CN"], ["ZH", "zh-CN"], ["zh-cn", "zh-CN"], [" de-AT ", "de"],
    ["fr", "en"], ["", "en"], [null, "en"], ["ar", "ar"], ["en-US", "en"],
  ];
  it.each(cases)("%j reads as %s", (tag, want) => {
    expect(normalizeLocale(tag)).toBe(want);
  });
  it("only Arabic is right to left", () => {
    expect(LOCALES.filter((l) => directionOf(l) === "rtl")).toEqual(["ar"]);
  });
});

describe("language bundles", () => {
  const german = translated((text) => "DE " + text);

  it("uses a complete bundle and falls back to English for nothing", async () => {
    const c = new TextCatalogue(english as Catalogue, async () => german);
    await c.change("de");
    expect(c.locale).toBe("de");
    expect(c.t("auth.wrongPassword")).toBe("DE Wrong password");
  });

  it("refuses incomplete, oversized or empty-text bundles and shows English", async () => {
    const missing = translated((t) => "X " + t);
    delete (missing.auth as Catalogue).wrongPassword;
    const extra = { ...translated((t) => "X " + t), extraGroup: { key: "x" } };
    const empty = translated((t) => (t === "Wrong password" ? "" : "X " + t));
    for (const bundle of [missing, extra, empty]) {
      const c = new TextCatalogue(english as Catalogue, async () => bundle);
      await c.change("de");
      expect(c.t("auth.wrongPassword")).toBe("Wrong password");
      expect(c.t("auth.unlock")).toBe("Unlock");
    }
    expect(bundleProblem(keys, flatten(missing))).toMatch(/missing key auth.wrongPassword/);
  });

  it("falls back to English when a bundle fails to load, and shares one load", async () => {
    const loader = vi.fn(async () => {
      throw new Error("offline");
    });
    const c = new TextCatalogue(english as Catalogue, loader);
    await Promise.all([c.load("ja"), c.load("ja")]);
    expect(loader).toHaveBeenCalledTimes(1);
    await c.change("ja");
    expect(c.locale).toBe("ja");
    expect(c.t("auth.unlock")).toBe("Unlock");
  });

  it("never loads English", async () => {
    const loader = vi.fn(async () => german);
    const c = new TextCatalogue(english as Catalogue, loader);
    await c.change("en");
    expect(loader).not.toHaveBeenCalled();
  });
});
