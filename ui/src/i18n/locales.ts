// The interface languages and the normalisation of language tags.
export const LOCALES = [
  "zh-CN", "es", "en", "hi", "bn", "pt", "ru", "ja", "ar", "id",
  "tr", "ko", "de", "vi", "uz", "el", "be", "cs", "nl", "pl",
] as const;
export type Locale = (typeof LOCALES)[number];

// "zh", "zh-cn" and every "zh-..." tag give "zh-CN"; otherwise the part before the first "-" or
// "_" when it is a supported code, else "en".
export function normalizeLocale(tag: unknown): Locale {
  if (typeof tag !== "string") {
    return "en";
  }
  const lower = tag.trim().toLowerCase();
  if (lower === "zh" || lower.startsWith("zh-") || lower.startsWith("zh_")) {
    return "zh-CN";
  }
  const base = lower.split(/[-_]/)[0];
  return (LOCALES as readonly string[]).includes(base) ? (base as Locale) : "en";
}

export function directionOf(locale: Locale): "rtl" | "ltr" {
  return locale === "ar" ? "rtl" : "ltr";
}
