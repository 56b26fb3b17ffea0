// Escape closes a dialog: while `enabled`, a press of Escape anywhere in the window calls the
// latest `onClose` (a dialog busy with its action passes false and stays). With several open (a
// dialog over the menu drawer, say) one press closes only the one opened last.
import { useEffect, useRef } from "react";

const open: Array<{ current: () => void }> = [];

function onKey(e: KeyboardEvent) {
  const top = open[open.length - 1];
  if (e.key === "Escape" && top) {
    e.preventDefault();
    top.current();
  }
}

export function useEscapeToClose(onClose: () => void, enabled = true): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!enabled) {
      return;
    }
    if (open.length === 0) {
      window.addEventListener("keydown", onKey);
    }
    open.push(close);
    return () => {
      open.splice(open.indexOf(close), 1);
      if (open.length === 0) {
        window.removeEventListener("keydown", onKey);
      }
    };
  }, [enabled]);
}
