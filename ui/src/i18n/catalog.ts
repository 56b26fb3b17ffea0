// The text catalogue: English built in and the fallback; every other language is one JSON
// bundle loaded on demand. A bundle is taken only when it holds exactly the English key set,
// each text non-empty and with the same {{placeholders}} as the English one; anything else is
// refused and the interface stays in English.
// Where the English text counts something ({{count}}), a bundle may give instead an object of
// texts keyed by exactly the plural categories of its language (Intl.PluralRules: "one",
// "few", "many", "other"…); the text shown is the one of the count's category.
// Texts are plain text: the screens render them as text nodes, never as markup, and
// placeholder values are inserted as they are ({{name}}); in a right-to-left language each
// value is wrapped in Unicode isolates so that a left-to-right name or number keeps its own
// direction without reordering the sentence around it.
import english from "./en.json";
import { directionOf, type Locale } from "./locales";

export type Plural = { [category: string]: string };
export type Catalogue = { [key: string]: string | Catalogue };
export type Vars = Record<string, string | number>;
export type Entry = string | Plural;
type Loader = (locale: Locale) => Promise<Catalogue>;

const PLACEHOLDER = /\{\{\s*(\w+)\s*\}\}/g;
const FIRST_STRONG_ISOLATE = "\u2068";
const POP_DIRECTIONAL_ISOLATE = "\u2069";

// The dotted keys of a tree and their texts. With a reference (the English keys), an object
// found where the reference has a text is kept whole as that key's plural forms.
export function flatten(tree: Catalogue, prefix = "", out = new Map<string, Entry>(), reference?: Map<string, Entry>) {
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? prefix + "." + key : key;
    if (typeof value === "string") {
      out.set(path, value);
    } else if (value && typeof value === "object" && !Array.isArray(value)) {
      if (reference && typeof reference.get(path) === "string") {
        out.set(path, value as Plural);
      } else {
        flatten(value, path, out, reference);
      }
    } else {
      out.set(path, value as unknown as string);
    }
  }
  return out;
}

export function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(PLACEHOLDER)].map((m) => m[1]))].sort();
}

export function interpolate(text: string, vars?: Vars, isolate = false): string {
  if (!vars) {
    return text;
  }
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(vars, name)) {
      return whole;
    }
    const value = String(vars[name]);
    return isolate ? FIRST_STRONG_ISOLATE + value + POP_DIRECTIONAL_ISOLATE : value;
  });
}

// The plural categories of a language, in a stable order.
export function pluralCategories(locale: string): string[] {
  return [...new Intl.PluralRules(locale).resolvedOptions().pluralCategories].sort();
}

function sameList(a: string[], b: string[]) {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

// Every reason a bundle is refused (empty when it is complete). Without a locale, plural
// objects are refused.
export function bundleProblems(reference: Map<string, Entry>, bundle: Map<string, Entry>, locale?: string): string[] {
  const problems: string[] = [];
  const categories = locale ? pluralCategories(locale) : null;
  for (const [key, value] of bundle) {
    const english = reference.get(key);
    if (typeof english !== "string") {
      problems.push("unknown key " + key);
      continue;
    }
    const wanted = placeholders(english);
    let forms: [string, unknown][];
    if (typeof value === "string") {
      forms = [["", value]];
    } else if (value && typeof value === "object") {
      if (!wanted.includes("count")) {
        problems.push("plural forms for " + key + ", whose text counts nothing");
        continue;
      }
      const given = Object.keys(value).sort();
      if (!categories || !sameList(given, categories)) {
        problems.push(
          "plural forms of " + key + " are " + given.join(",") + ", not " + (categories ?? []).join(","),
        );
        continue;
      }
      forms = given.map((c) => ["." + c, (value as Plural)[c]]);
    } else {
      problems.push("no text for " + key);
      continue;
    }
    for (const [suffix, text] of forms) {
      if (typeof text !== "string" || text.trim() === "") {
        problems.push("no text for " + key + suffix);
      } else if (!sameList(placeholders(text), wanted)) {
        problems.push(
          "placeholders of " + key + suffix + " are {" + placeholders(text).join(",") + "}, not {" + wanted.join(",") + "}",
        );
      }
    }
  }
  for (const key of reference.keys()) {
    if (!bundle.has(key)) {
      problems.push("missing key " + key);
    }
  }
  return problems;
}

// Why a bundle is refused, or null when it is complete.
export function bundleProblem(reference: Map<string, Entry>, bundle: Map<string, Entry>, locale?: string) {
  return bundleProblems(reference, bundle, locale)[0] ?? null;
}

// Bundles as the build packs them: one JSON module per language next to en.json.
const packed = import.meta.glob<Catalogue>(["./*.json", "!./en.json"], { import: "default" });

export async function loadPackedBundle(locale: Locale): Promise<Catalogue> {
  const load = packed["./" + locale + ".json"];
  if (!load) {
    throw new Error("no bundle for " + locale);
  }
  return load();
}

export class TextCatalogue {
  private readonly english: Map<string, Entry>;
  private readonly bundles = new Map<Locale, Map<string, Entry>>();
  private readonly rules = new Map<Locale, Intl.PluralRules>();
  private readonly pending = new Map<Locale, Promise<void>>();
  private language: Locale = "en";
  private readonly listeners = new Set<(locale: Locale) => void>();

  constructor(
    base: Catalogue = english as Catalogue,
    private readonly loader: Loader = loadPackedBundle,
  ) {
    this.english = flatten(base);
  }

  get locale(): Locale {
    return this.language;
  }

  keys(): string[] {
    return [...this.english.keys()];
  }

  has(locale: Locale): boolean {
    return locale === "en" || this.bundles.has(locale);
  }

  // Loads a language's bundle once; concurrent calls share one load; a failed or incomplete
  // bundle is dropped (its texts then come from English) and never fails the caller.
  load(locale: Locale): Promise<void> {
    if (this.has(locale)) {
      return Promise.resolve();
    }
    const running = this.pending.get(locale);
    if (running) {
      return running;
    }
    const job = this.loader(locale)
      .then((tree) => {
        const bundle = flatten(tree, "", new Map(), this.english);
        const problem = bundleProblem(this.english, bundle, locale);
        if (problem) {
          console.warn("[i18n] bundle " + locale + " refused: " + problem);
          return;
        }
        this.bundles.set(locale, bundle);
      })
      .catch((e) => console.warn("[i18n] bundle " + locale + " failed to load", e))
      .finally(() => this.pending.delete(locale));
    this.pending.set(locale, job);
    return job;
  }

  // Loads the bundle, then switches the language.
  async change(locale: Locale): Promise<void> {
    await this.load(locale);
    if (this.language !== locale) {
      this.language = locale;
      for (const listener of [...this.listeners]) {
        listener(locale);
      }
    }
  }

  onChange(listener: (locale: Locale) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  t(key: string, vars?: Vars): string {
    const entry = this.bundles.get(this.language)?.get(key) ?? this.english.get(key) ?? key;
    const text = typeof entry === "string" ? entry : this.pluralForm(entry, vars?.count);
    return interpolate(text, vars, directionOf(this.language) === "rtl");
  }

  private pluralForm(forms: Plural, count: unknown): string {
    let rules = this.rules.get(this.language);
    if (!rules) {
      rules = new Intl.PluralRules(this.language);
      this.rules.set(this.language, rules);
    }
    const n = Number(count);
    const category = Number.isFinite(n) ? rules.select(n) : "other";
    return forms[category] ?? forms.other;
  }
}

export const catalogue = new TextCatalogue();
export const t = (key: string, vars?: Vars) => catalogue.t(key, vars);
