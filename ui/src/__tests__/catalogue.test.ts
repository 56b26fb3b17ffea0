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
  it("holds the 964 keys in 38 groups, every one with a text", () => {
    expect(keys.size).toBe(964);
    expect(Object.keys(english)).toHaveLength(38);
    const counts: Record<string, number> = { auth: 30, common: 26, locale: 21, bootstrap: 103, profile: 89 };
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

// A complete German bundle whose counted texts are given per plural category.
function withPlurals(locale: string, forms: Record<string, Record<string, string>>): Catalogue {
  const tree = translated((text) => locale + " " + text);
  for (const [key, plural] of Object.entries(forms)) {
    const path = key.split(".");
    let node = tree;
    for (const part of path.slice(0, -1)) {
      node = node[part] as Catalogue;
    }
    node[path[path.length - 1]] = plural as unknown as Catalogue;
  }
  return tree;
}

describe("plural forms", () => {
  const russian = {
    one: "{{count}} непрочитанное",
    few: "{{count}} непрочитанных (few)",
    many: "{{count}} непрочитанных (many)",
    other: "{{count}} непрочитанного",
  };

  // The count and the form the Russian rules pick for it.
  it.each<[number, string]>([
    [1, "1 непрочитанное"],
    [21, "21 непрочитанное"],
    [3, "3 непрочитанных (few)"],
    [24, "24 непрочитанных (few)"],
    [5, "5 непрочитанных (many)"],
    [11, "11 непрочитанных (many)"],
    [0, "0 непрочитанных (many)"],
    [1.5, "1.5 непрочитанного"],
  ])("Russian shows the form of %d", async (count, want) => {
    const c = new TextCatalogue(english as Catalogue, async () => withPlurals("ru", { "chat.unread": russian }));
    await c.change("ru");
    expect(c.locale).toBe("ru");
    expect(c.t("chat.unread", { count })).toBe(want);
  });

  it("Arabic picks among its six forms", async () => {
    const forms = Object.fromEntries(
      ["zero", "one", "two", "few", "many", "other"].map((c) => [c, c + " {{count}}"]),
    );
    const c = new TextCatalogue(english as Catalogue, async () => withPlurals("ar", { "chat.unread": forms }));
    await c.change("ar");
    const plain = (count: number) => c.t("chat.unread", { count }).replace(/[\u2068\u2069]/g, "");
    expect([0, 1, 2, 3, 11, 100].map(plain)).toEqual(["zero 0", "one 1", "two 2", "few 3", "many 11", "other 100"]);
  });

  // Bundles that must be refused, each with the reason the loader gives.
  it.each<[string, string, Record<string, Record<string, string>>, RegExp]>([
    ["a category the language lacks", "de", { "chat.unread": { one: "{{count}}", few: "{{count}}", other: "{{count}}" } }, /plural forms of chat.unread are few,one,other, not one,other/],
    ["a missing category", "ru", { "chat.unread": { one: "{{count}}", other: "{{count}}" } }, /plural forms of chat.unread/],
    ["an empty form", "de", { "chat.unread": { one: "", other: "{{count}}" } }, /no text for chat.unread.one/],
    ["a form without the count", "de", { "chat.unread": { one: "ein Neues", other: "{{count}} neu" } }, /placeholders of chat.unread.one are \{\}, not \{count\}/],
    ["forms for a text that counts nothing", "de", { "auth.unlock": { one: "a", other: "b" } }, /plural forms for auth.unlock/],
  ])("refuses %s", async (_, locale, forms, reason) => {
    const bundle = withPlurals(locale, forms);
    expect(bundleProblem(keys, flatten(bundle, "", new Map(), keys), locale)).toMatch(reason);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const c = new TextCatalogue(english as Catalogue, async () => bundle);
    await c.change(locale as "de");
    warn.mockRestore();
    expect(c.has(locale as "de")).toBe(false);
    expect(c.t("chat.unread", { count: 2 })).toBe("2 unread");
  });

  it("refuses a text whose placeholders differ from the English ones", () => {
    const renamed = translated((text) => text.replace("{{username}}", "{{user}}"));
    const dropped = translated((text) => text.replace(" {{events}} events,", ""));
    expect(bundleProblem(keys, flatten(renamed, "", new Map(), keys), "de")).toMatch(
      /placeholders of auth.welcomeBack are \{user\}, not \{username\}/,
    );
    expect(bundleProblem(keys, flatten(dropped, "", new Map(), keys), "de")).toMatch(/placeholders of restoreConsent.body/);
  });
});

describe("inserted values in a right-to-left language", () => {
  it("are isolated in Arabic and inserted bare elsewhere", async () => {
    const arabic = translated((text) => "ع " + text);
    const c = new TextCatalogue(english as Catalogue, async () => arabic);
    await c.change("ar");
    expect(c.t("auth.welcomeBack", { username: "Alice (work)" })).toBe("ع Welcome back, \u2068Alice (work)\u2069");
    await c.change("en");
    expect(c.t("auth.welcomeBack", { username: "Alice (work)" })).toBe("Welcome back, Alice (work)");
  });
});
