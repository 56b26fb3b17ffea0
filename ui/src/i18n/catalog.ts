// The text catalogue: English built in and the fallback; every other language is one JSON
// bundle loaded on demand. A bundle is taken only when it holds exactly the English key set
// with texts for every key; anything else is refused and the interface stays in English.
// Texts are plain text: the screens render them as text nodes, never as markup, and
// placeholder values are inserted as they are ({{name}}).
import english from "./en.json";
import type { Locale } from "./locales";

export type Catalogue = { [key: string]: string | Catalogue };
export type Vars = Record<string, string | number>;
type Loader = (locale: Locale) => Promise<Catalogue>;

export function flatten(tree: Catalogue, prefix = "", out = new Map<string, string>()) {
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? prefix + "." + key : key;
    if (typeof value === "string") {
      out.set(path, value);
    } else if (value && typeof value === "object") {
      flatten(value, path, out);
    } else {
      out.set(path, value as unknown as string);
    }
  }
  return out;
}

export function interpolate(text: string, vars?: Vars): string {
  if (!vars) {
    return text;
  }
  return text.replace(/\{\{\s*(\w+)\s*\}\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole,
  );
}

// Why a bundle is refused, or null when it is complete.
export function bundleProblem(reference: Map<string, string>, bundle: Map<string, string>) {
  for (const [key, value] of bundle) {
    if (!reference.has(key)) {
      return "unknown key " + key;
    }
    if (typeof value !== "string" || value === "") {
      return "no text for " + key;
    }
  }
  for (const key of reference.keys()) {
    if (!bundle.has(key)) {
      return "missing key " + key;
    }
  }
  return null;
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
  private readonly english: Map<string, string>;
  private readonly bundles = new Map<Locale, Map<string, string>>();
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
        const bundle = flatten(tree);
        const problem = bundleProblem(this.english, bundle);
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
    const text = this.bundles.get(this.language)?.get(key) ?? this.english.get(key) ?? key;
    return interpolate(text, vars);
  }
}

export const catalogue = new TextCatalogue();
export const t = (key: string, vars?: Vars) => catalogue.t(key, vars);
