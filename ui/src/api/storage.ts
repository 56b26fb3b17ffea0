// Preferences the page needs before the backend answers, in local storage under "halvo."
// keys (the boot script in index.html reads the first four). Every access is guarded: a read
// that fails gives the default, a write that fails is ignored, so the page works without
// storage.

export const KEYS = {
  uiTheme: "halvo.ui_theme",
  uiFontScale: "halvo.ui_font_scale",
  chatFontScale: "halvo.chat_font_scale",
  uiSkin: "halvo.ui_skin",
  uiLocale: "halvo.ui_locale",
  videoAutoplayMuted: "halvo.video_autoplay_muted",
  keepScreenOn: "halvo.keep_screen_on",
  lastKeyboardHeight: "halvo.last_keyboard_height",
  batteryExemptionPrompted: "halvo.battery_exemption_prompted",
  callForceRelayDiagnostic: "halvo.callForceRelayDiagnostic",
} as const;

export const SECTION_OPEN_PREFIX = "halvo.section_open.";

export const UI_SKINS = ["halvo", "classic-coral", "coral", "orchid", "azure", "meadow"] as const;
export type Skin = (typeof UI_SKINS)[number];
export type Theme = "light" | "dark" | "auto";
export type FontScale = "sm" | "md" | "lg" | "xl";

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage switched off: the backend still holds the preference.
  }
}

// A JSON boolean as it is; a text "true", "1", "yes", "on" (any case, trimmed) is true and
// "false", "0", "no", "off" false; anything else the default.
export function tolerantFlag(value: unknown, fallback: boolean): boolean {
  if (typeof value === "boolean") {
    return value;
  }
  if (typeof value === "string") {
    const word = value.trim().toLowerCase();
    if (["true", "1", "yes", "on"].includes(word)) {
      return true;
    }
    if (["false", "0", "no", "off"].includes(word)) {
      return false;
    }
  }
  return fallback;
}

export function normalizeTheme(value: unknown): Theme {
  return value === "auto" || value === "dark" ? value : "light";
}

export function normalizeScale(value: unknown): FontScale {
  return value === "sm" || value === "lg" || value === "xl" ? value : "md";
}

export function normalizeSkin(value: unknown): Skin {
  return (UI_SKINS as readonly unknown[]).includes(value) ? (value as Skin) : "halvo";
}

export function isSectionOpen(section: string): boolean {
  return readStored(SECTION_OPEN_PREFIX + section) === "true";
}

export function setSectionOpen(section: string, open: boolean): void {
  writeStored(SECTION_OPEN_PREFIX + section, open ? "true" : "false");
}
