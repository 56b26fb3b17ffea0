// Platform detection from the user agent, and the layout hooks. The desktop program (GTK window
// or a browser on loopback) is never Android or iOS; where behaviour differs for "a Windows or
// macOS desktop", Linux counts as that desktop: isDesktopHost() is true inside the program's
// own window and for any browser that is not a phone.
import { useEffect, useState } from "react";
import { isInsideShell } from "../api/transport";

function agent(): string {
  return typeof navigator === "undefined" ? "" : navigator.userAgent || "";
}

export function isAndroid(ua = agent()): boolean {
  return /android/i.test(ua);
}

export function isIosDevice(ua = agent()): boolean {
  return /\b(iphone|ipad|ipod)\b/i.test(ua);
}

export function isDesktopHost(ua = agent()): boolean {
  if (isInsideShell()) {
    return true;
  }
  return !isAndroid(ua) && !isIosDevice(ua);
}

export const NARROW_QUERY = "(max-width: 800px)";

export function useIsAndroid(): boolean {
  const [value] = useState(() => isAndroid());
  return value;
}

export function useIsIos(): boolean {
  const [value] = useState(() => isIosDevice());
  return value;
}

export function useIsNarrowLayout(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia?.(NARROW_QUERY).matches ?? false);
  useEffect(() => {
    const query = window.matchMedia?.(NARROW_QUERY);
    if (!query) {
      return;
    }
    const update = () => setNarrow(query.matches);
    query.addEventListener("change", update);
    return () => query.removeEventListener("change", update);
  }, []);
  return narrow;
}

// True while `flag` holds and for `holdMs` after it stops; a page that becomes visible while the
// flag is false is true again for a further `holdMs`. Both holds bridge a flag that was true
// before: until the flag has held once the result is the flag itself, so a page that has never
// been connected never reports a connection it does not have.
export function useSteadyFlag(flag: boolean, holdMs = 10000): boolean {
  const [steady, setSteady] = useState(flag);
  const [seen, setSeen] = useState(flag);
  useEffect(() => {
    if (flag) {
      setSeen(true);
      setSteady(true);
      return;
    }
    if (!seen) {
      return;
    }
    let timer = window.setTimeout(() => setSteady(false), holdMs);
    const onVisible = () => {
      if (document.visibilityState !== "visible") {
        return;
      }
      setSteady(true);
      window.clearTimeout(timer);
      timer = window.setTimeout(() => setSteady(false), holdMs);
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [flag, holdMs, seen]);
  return flag || (seen && steady);
}
