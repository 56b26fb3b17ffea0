// Escape closes a dialog: while `enabled`, a press of Escape anywhere in the window calls the
// latest `onClose` (a dialog busy with its action passes false and stays).
import { useEffect, useRef } from "react";

export function useEscapeToClose(onClose: () => void, enabled = true): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!enabled) {
      return;
    }
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        close.current();
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [enabled]);
}
