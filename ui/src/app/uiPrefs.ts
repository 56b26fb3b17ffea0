// The appearance preferences: reading them from local storage and from the backend's record,
// and applying them to the document root (the same attributes and properties the boot script
// sets, plus the scale factors).
import { setStatusBarLight } from "../device/bridge";
import { isIosDevice } from "../device/platform";
import {
  type FontScale,
  KEYS,
  normalizeScale,
  normalizeSkin,
  normalizeTheme,
  readStored,
  type Skin,
  type Theme,
  tolerantFlag,
  writeStored,
} from "../api/storage";
import { invoke } from "../api/transport";
import { logFailed } from "./failures";

export type UiPrefs = {
  theme: Theme;
  uiFontScale: FontScale;
  chatFontScale: FontScale;
  skin: Skin;
  videoAutoplayMuted: boolean;
  keepScreenOn: boolean;
};

// The backend's record, snake_case.
export type UiPrefsRecord = {
  theme: string;
  ui_font_scale: string;
  chat_font_scale: string;
  skin: string;
  video_autoplay_muted: boolean;
  keep_screen_on: boolean;
};

export const FONT_BASES: Record<FontScale, string> = { sm: "13px", md: "14px", lg: "16px", xl: "18px" };
export const FONT_FACTORS: Record<FontScale, string> = {
  sm: "0.9286",
  md: "1",
  lg: "1.1429",
  xl: "1.2857",
};

export const keepScreenOnDefault = () => isIosDevice();

export function storedPrefs(): UiPrefs {
  return {
    theme: normalizeTheme(readStored(KEYS.uiTheme)),
    uiFontScale: normalizeScale(readStored(KEYS.uiFontScale)),
    chatFontScale: normalizeScale(readStored(KEYS.chatFontScale)),
    skin: normalizeSkin(readStored(KEYS.uiSkin)),
    videoAutoplayMuted: tolerantFlag(readStored(KEYS.videoAutoplayMuted), true),
    keepScreenOn: tolerantFlag(readStored(KEYS.keepScreenOn), keepScreenOnDefault()),
  };
}

export function fromRecord(record: Partial<UiPrefsRecord> | null | undefined): UiPrefs {
  const r = record ?? {};
  return {
    theme: normalizeTheme(r.theme),
    uiFontScale: normalizeScale(r.ui_font_scale),
    chatFontScale: normalizeScale(r.chat_font_scale),
    skin: normalizeSkin(r.skin),
    videoAutoplayMuted: tolerantFlag(r.video_autoplay_muted, true),
    keepScreenOn: tolerantFlag(r.keep_screen_on, keepScreenOnDefault()),
  };
}

export function toRecord(prefs: UiPrefs): UiPrefsRecord {
  return {
    theme: prefs.theme,
    ui_font_scale: prefs.uiFontScale,
    chat_font_scale: prefs.chatFontScale,
    skin: prefs.skin,
    video_autoplay_muted: prefs.videoAutoplayMuted,
    keep_screen_on: prefs.keepScreenOn,
  };
}

export function writeAllStored(prefs: UiPrefs): void {
  writeStored(KEYS.uiTheme, prefs.theme);
  writeStored(KEYS.uiFontScale, prefs.uiFontScale);
  writeStored(KEYS.chatFontScale, prefs.chatFontScale);
  writeStored(KEYS.uiSkin, prefs.skin);
  writeStored(KEYS.videoAutoplayMuted, String(prefs.videoAutoplayMuted));
  writeStored(KEYS.keepScreenOn, String(prefs.keepScreenOn));
}

export function prefersDark(): boolean {
  try {
    return window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;
  } catch {
    return false;
  }
}

export function effectiveTheme(theme: Theme): "light" | "dark" {
  return theme === "auto" ? (prefersDark() ? "dark" : "light") : theme;
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  const effective = effectiveTheme(theme);
  root.setAttribute("data-theme", effective);
  root.setAttribute("data-theme-mode", theme);
  setStatusBarLight(effective === "light");
  if (isIosDevice()) {
    invoke("set_privacy_shield_light", { light: effective === "light" }).catch(logFailed("set_privacy_shield_light"));
  }
}

export function applyScale(which: "ui" | "chat", scale: FontScale): void {
  const root = document.documentElement;
  root.style.setProperty("--" + which + "-font-base", FONT_BASES[scale]);
  root.style.setProperty("--" + which + "-scale", FONT_FACTORS[scale]);
  root.setAttribute("data-" + which + "-font-scale", scale);
}

export function applySkin(skin: Skin): void {
  document.documentElement.setAttribute("data-skin", skin);
}
