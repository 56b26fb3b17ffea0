// The interface language: held in state, mirrored into local storage and the page's lang and
// dir attributes, and switched in the text catalogue (which loads the language's bundle).
import { createContext, type ReactNode, useCallback, useContext, useEffect, useMemo, useState } from "react";
import { api } from "../api/commands";
import { KEYS, readStored, writeStored } from "../api/storage";
import { logFailure } from "./failures";
import { catalogue } from "../i18n/catalog";
import { directionOf, type Locale, normalizeLocale } from "../i18n/locales";

export type LocaleValue = {
  locale: Locale;
  setLocale: (code: string, options?: { persistToBackend?: boolean }) => Promise<void>;
  syncFromBackend: () => Promise<void>;
};

const LocaleContext = createContext<LocaleValue | null>(null);

export function initialLocale(): Locale {
  const stored = readStored(KEYS.uiLocale);
  if (stored !== null) {
    return normalizeLocale(stored);
  }
  return normalizeLocale(typeof navigator === "undefined" ? "en" : navigator.language);
}

export function applyLocaleAttributes(locale: Locale): void {
  document.documentElement.setAttribute("lang", locale);
  document.documentElement.setAttribute("dir", directionOf(locale));
}

export function LocaleProvider({ children }: { children: ReactNode }) {
  const [locale, setState] = useState<Locale>(catalogue.locale);
  // Counts the catalogue's switches: the chosen language is in state at once, its texts only
  // once the bundle has loaded, and that must render the screens again even though the chosen
  // language itself did not change then.
  const [revision, setRevision] = useState(0);

  useEffect(() => {
    // Mirrors every change the catalogue reports (its language switches after the bundle load).
    const off = catalogue.onChange((next) => {
      setState(next);
      setRevision((r) => r + 1);
      applyLocaleAttributes(next);
    });
    applyLocaleAttributes(catalogue.locale);
    return off;
  }, []);

  useEffect(() => {
    applyLocaleAttributes(locale);
    void catalogue.change(locale);
  }, [locale]);

  const setLocale = useCallback(async (code: string, options?: { persistToBackend?: boolean }) => {
    const next = normalizeLocale(code);
    setState(next);
    writeStored(KEYS.uiLocale, next);
    applyLocaleAttributes(next);
    // The choice is stored with the backend while the bundle loads, not after: a program
    // stopped right after the choice keeps it.
    const switching = catalogue.change(next);
    if (options?.persistToBackend) {
      await api.setUiLocale(next);
    }
    await switching;
  }, []);

  const syncFromBackend = useCallback(async () => {
    try {
      const next = normalizeLocale(await api.getUiLocale<string>());
      if (next !== catalogue.locale) {
        setState(next);
        writeStored(KEYS.uiLocale, next);
        await catalogue.change(next);
      }
    } catch (e) {
      // The page keeps its own choice.
      logFailure("get_ui_locale", e);
    }
  }, []);

  const value = useMemo(() => ({ locale, setLocale, syncFromBackend }), [locale, revision, setLocale, syncFromBackend]);
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}

export function useLocale(): LocaleValue {
  const value = useContext(LocaleContext);
  if (!value) {
    throw new Error("useLocale must be used within LocaleProvider");
  }
  return value;
}

// Re-renders the caller when the language changes and gives the lookup: the same function until
// then, so that callbacks and memoised rows built on it are not remade at every render.
export function useT() {
  const value = useLocale();
  return useMemo(() => catalogue.t.bind(catalogue), [value]);
}
