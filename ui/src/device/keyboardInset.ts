// The on-screen keyboard inset of phone layouts: --keyboard-inset on the root and the class
// keyboard-open while a keyboard covers part of the view. On the desktop the measured inset
// stays 0 and no text input counts, since there is no touch keyboard.
import { KEYS, readStored, writeStored } from "../api/storage";

const OPEN_FROM_PX = 48;
const DEFAULT_HEIGHT_PX = 336;
const MIN_ESTIMATE_PX = 240;
const NON_TEXT = new Set(["checkbox", "radio", "button", "submit", "reset", "range", "color", "file"]);

function touchDevice(): boolean {
  const ua = navigator.userAgent || "";
  return /iPad|iPhone|iPod/.test(ua) || /android/i.test(ua);
}

export function textInputFocused(): boolean {
  const el = document.activeElement;
  if (el instanceof HTMLTextAreaElement) {
    return true;
  }
  return el instanceof HTMLInputElement && !NON_TEXT.has(el.type);
}

export function measuredInset(): number {
  const view = window.visualViewport;
  if (!view) {
    return 0;
  }
  return Math.max(0, Math.round(window.innerHeight - (view.height + view.offsetTop)));
}

export function estimatedHeight(): number {
  const stored = Number.parseInt(readStored(KEYS.lastKeyboardHeight) ?? "", 10);
  const height = Number.isFinite(stored) ? stored : DEFAULT_HEIGHT_PX;
  const max = Math.max(MIN_ESTIMATE_PX, window.innerHeight * 0.55);
  return Math.min(Math.max(height, MIN_ESTIMATE_PX), max);
}

function apply(inset: number): void {
  const root = document.documentElement;
  root.style.setProperty("--keyboard-inset", inset + "px");
  root.classList.toggle("keyboard-open", inset > 0);
}

function scrollHome(): void {
  window.scrollTo(0, 0);
  requestAnimationFrame(() => window.scrollTo(0, 0));
}

function update(): void {
  const inset = measuredInset();
  if (inset >= OPEN_FROM_PX) {
    apply(inset);
    writeStored(KEYS.lastKeyboardHeight, String(inset));
  } else if (textInputFocused() && touchDevice()) {
    apply(estimatedHeight());
  } else {
    apply(0);
  }
  scrollHome();
}

// Keeps the inset up to date until the returned function is called.
export function trackKeyboardInset(): () => void {
  const timers: number[] = [];
  const later = (ms: number, f: () => void) => timers.push(window.setTimeout(f, ms));
  const onFocusIn = () => {
    if (!touchDevice() || !textInputFocused()) {
      return;
    }
    apply(estimatedHeight());
    scrollHome();
    later(30, scrollHome);
    later(80, scrollHome);
    requestAnimationFrame(update);
    later(80, update);
    later(220, update);
  };
  const onFocusOut = () => {
    if (!touchDevice()) {
      return;
    }
    later(40, () => {
      if (textInputFocused()) {
        update();
      } else {
        apply(0);
        scrollHome();
      }
    });
  };
  const onVisible = () => document.visibilityState === "visible" && update();
  const view = window.visualViewport;
  view?.addEventListener("resize", update);
  view?.addEventListener("scroll", update);
  window.addEventListener("resize", update);
  window.addEventListener("orientationchange", update);
  document.addEventListener("visibilitychange", onVisible);
  document.addEventListener("focusin", onFocusIn);
  document.addEventListener("focusout", onFocusOut);
  return () => {
    view?.removeEventListener("resize", update);
    view?.removeEventListener("scroll", update);
    window.removeEventListener("resize", update);
    window.removeEventListener("orientationchange", update);
    document.removeEventListener("visibilitychange", onVisible);
    document.removeEventListener("focusin", onFocusIn);
    document.removeEventListener("focusout", onFocusOut);
    timers.forEach((t) => window.clearTimeout(t));
    apply(0);
  };
}
