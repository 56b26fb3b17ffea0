// Holds the appearance preferences: each setter applies its value at once, writes its
// local-storage key and sends the whole record to the backend (a failure there is ignored);
// on mount the backend's record wins when it differs.
import { createContext, type ReactNode, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../api/commands";
import { logFailure } from "./failures";
import { type FontScale, KEYS, type Skin, type Theme, writeStored } from "../api/storage";
import { setKeepScreenOn as bridgeKeepScreenOn } from "../device/bridge";
import {
  applyScale,
  applySkin,
  applyTheme,
  fromRecord,
  storedPrefs,
  toRecord,
  type UiPrefs,
  type UiPrefsRecord,
  writeAllStored,
} from "./uiPrefs";

export type UiPrefsValue = {
  prefs: UiPrefs;
  // Each change applies at once and is kept in the page's storage; the promise says whether the
  // backend stored it too (it rejects with the backend's failure).
  setTheme: (theme: Theme) => Promise<void>;
  setUiFontScale: (scale: FontScale) => Promise<void>;
  setChatFontScale: (scale: FontScale) => Promise<void>;
  setSkin: (skin: Skin) => Promise<void>;
  setVideoAutoplayMuted: (on: boolean) => Promise<void>;
  setKeepScreenOn: (on: boolean) => Promise<void>;
  syncFromBackend: () => Promise<void>;
};

const UiPrefsContext = createContext<UiPrefsValue | null>(null);

function applyAll(prefs: UiPrefs): void {
  applyTheme(prefs.theme);
  applyScale("ui", prefs.uiFontScale);
  applyScale("chat", prefs.chatFontScale);
  applySkin(prefs.skin);
}

export function UiPrefsProvider({ children }: { children: ReactNode }) {
  const [prefs, setPrefs] = useState<UiPrefs>(storedPrefs);
  const current = useRef(prefs);
  current.current = prefs;

  useEffect(() => {
    applyAll(current.current);
    bridgeKeepScreenOn(current.current.keepScreenOn);
  }, []);

  // "auto" follows the system preference while it is chosen.
  useEffect(() => {
    if (prefs.theme !== "auto" || !window.matchMedia) {
      return;
    }
    const query = window.matchMedia("(prefers-color-scheme: dark)");
    const onChange = () => applyTheme("auto");
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, [prefs.theme]);

  const update = useCallback(async (patch: Partial<UiPrefs>, key: string, stored: string, apply: () => void) => {
    const next = { ...current.current, ...patch };
    current.current = next;
    setPrefs(next);
    apply();
    writeStored(key, stored);
    await api.setUiPrefs(toRecord(next));
  }, []);

  const syncFromBackend = useCallback(async () => {
    try {
      const remote = fromRecord(await api.getUiPrefs<UiPrefsRecord>());
      const local = current.current;
      const differs = (Object.keys(remote) as (keyof UiPrefs)[]).some((k) => remote[k] !== local[k]);
      if (differs) {
        applyAll(remote);
        writeAllStored(remote);
        current.current = remote;
        setPrefs(remote);
        if (remote.keepScreenOn !== local.keepScreenOn) {
          bridgeKeepScreenOn(remote.keepScreenOn);
        }
      }
    } catch (e) {
      // The stored preferences stay.
      logFailure("get_ui_prefs", e);
    }
  }, []);

  useEffect(() => {
    void syncFromBackend();
  }, [syncFromBackend]);

  const value = useMemo<UiPrefsValue>(
    () => ({
      prefs,
      setTheme: (theme) => update({ theme }, KEYS.uiTheme, theme, () => applyTheme(theme)),
      setUiFontScale: (s) => update({ uiFontScale: s }, KEYS.uiFontScale, s, () => applyScale("ui", s)),
      setChatFontScale: (s) =>
        update({ chatFontScale: s }, KEYS.chatFontScale, s, () => applyScale("chat", s)),
      setSkin: (skin) => update({ skin }, KEYS.uiSkin, skin, () => applySkin(skin)),
      setVideoAutoplayMuted: (on) => update({ videoAutoplayMuted: on }, KEYS.videoAutoplayMuted, String(on), () => {}),
      setKeepScreenOn: (on) =>
        update({ keepScreenOn: on }, KEYS.keepScreenOn, String(on), () => bridgeKeepScreenOn(on)),
      syncFromBackend,
    }),
    [prefs, update, syncFromBackend],
  );
  return <UiPrefsContext.Provider value={value}>{children}</UiPrefsContext.Provider>;
}

export function useUiPrefs(): UiPrefsValue {
  const value = useContext(UiPrefsContext);
  if (!value) {
    throw new Error("useUiPrefs must be used inside <UiPrefsProvider>");
  }
  return value;
}
