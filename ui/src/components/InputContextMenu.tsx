// The menu of a text input on right click or long press: Paste, Copy, Cut, Clear (passwords:
// Paste and Clear). Values change through the input's own value setter and an "input" event,
// so that React sees them.
import { type RefObject, useCallback, useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useT } from "../app/LocaleProvider";
import { copyTextToClipboard, readTextFromClipboard } from "../device/clipboard";
import { MenuIcon } from "./menuIcons";

export type MenuPosition = { x: number; y: number };

const LONG_PRESS_MS = 550;
const MOVE_LIMIT_SQUARED = 64;

export function useLongPressMenu() {
  const [menuPosition, setMenuPosition] = useState<MenuPosition | null>(null);
  const timer = useRef<number | undefined>(undefined);
  const start = useRef<MenuPosition | null>(null);
  const closeMenu = useCallback(() => setMenuPosition(null), []);
  const cancel = () => {
    window.clearTimeout(timer.current);
    start.current = null;
  };

  useEffect(() => {
    if (!menuPosition) {
      return;
    }
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && closeMenu();
    window.addEventListener("scroll", closeMenu, true);
    window.addEventListener("resize", closeMenu);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("scroll", closeMenu, true);
      window.removeEventListener("resize", closeMenu);
      window.removeEventListener("keydown", onKey);
    };
  }, [menuPosition, closeMenu]);

  const bind = {
    className: "input-context-menu-enabled",
    onContextMenu: (e: React.MouseEvent) => {
      e.preventDefault();
      setMenuPosition({ x: e.clientX, y: e.clientY });
    },
    onTouchStart: (e: React.TouchEvent) => {
      const touch = e.touches[0];
      if (!touch) {
        return;
      }
      start.current = { x: touch.clientX, y: touch.clientY };
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => {
        if (start.current) {
          setMenuPosition(start.current);
        }
      }, LONG_PRESS_MS);
    },
    onTouchMove: (e: React.TouchEvent) => {
      const touch = e.touches[0];
      if (!touch || !start.current) {
        return;
      }
      const dx = touch.clientX - start.current.x;
      const dy = touch.clientY - start.current.y;
      if (dx * dx + dy * dy > MOVE_LIMIT_SQUARED) {
        cancel();
      }
    },
    onTouchEnd: cancel,
    onTouchCancel: cancel,
  };
  return { menuPosition, closeMenu, bind };
}

// Where the menu goes: beside the pointer, above it in the lower half of the view, 10 px
// inside the viewport.
export function menuPlacement(pointer: MenuPosition, items: number, viewport: { width: number; height: number }) {
  const height = items * 36 + 12 + (items - 1) * 2;
  const left = Math.min(Math.max(pointer.x, 10), viewport.width - 196 - 10);
  const wanted = pointer.y > viewport.height / 2 ? pointer.y - height - 10 : pointer.y + 10;
  const top = Math.min(Math.max(wanted, 10), viewport.height - height - 10);
  return { left, top, height };
}

function setValue(input: HTMLInputElement | HTMLTextAreaElement, value: string, caret: number) {
  const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(input, value);
  try {
    input.setSelectionRange(caret, caret);
  } catch {
    // Inputs of some types have no selection.
  }
  let event: Event;
  try {
    event = new InputEvent("input", { bubbles: true, inputType: "insertText" });
  } catch {
    event = new Event("input", { bubbles: true });
  }
  input.dispatchEvent(event);
  input.focus();
}

type Props = {
  position: MenuPosition | null;
  onClose: () => void;
  inputRef: RefObject<HTMLInputElement | HTMLTextAreaElement>;
  isPassword?: boolean;
};

export function InputContextMenu({ position, onClose, inputRef, isPassword }: Props) {
  const t = useT();
  const menu = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!position) {
      return;
    }
    // A press is a pointerdown or a touchstart, not a mousedown: the mouse events that follow
    // the lift of a touch held to open this menu land on the input, beside the menu.
    const outside = (e: Event) => {
      if (menu.current && !menu.current.contains(e.target as Node)) {
        onClose();
      }
    };
    for (const type of ["pointerdown", "touchstart"]) {
      document.addEventListener(type, outside, true);
    }
    return () => {
      for (const type of ["pointerdown", "touchstart"]) {
        document.removeEventListener(type, outside, true);
      }
    };
  }, [position, onClose]);

  const input = inputRef.current;
  if (!position || !input) {
    return null;
  }
  const readOnly = input.readOnly || input.disabled;
  const hideCopy = !!isPassword || input.type === "password";
  const hasText = input.value.length > 0;
  const items = hideCopy ? 2 : 4;
  const viewport = {
    width: window.visualViewport?.width ?? window.innerWidth,
    height: window.visualViewport?.height ?? window.innerHeight,
  };
  const place = menuPlacement(position, items, viewport);

  const selection = () => {
    const length = input.value.length;
    const a = Math.min(input.selectionStart ?? length, length);
    const b = Math.min(input.selectionEnd ?? a, length);
    return [Math.min(a, b), Math.max(a, b)] as const;
  };
  const chosenText = () => {
    const [a, b] = selection();
    return a === b ? input.value : input.value.slice(a, b);
  };

  const paste = async () => {
    try {
      const text = await readTextFromClipboard();
      if (text) {
        const [a, b] = selection();
        setValue(input, input.value.slice(0, a) + text + input.value.slice(b), a + text.length);
      }
    } catch (e) {
      console.error("Paste failed", e);
    }
    onClose();
  };
  const copy = async () => {
    try {
      await copyTextToClipboard(chosenText());
    } catch (e) {
      console.error("Copy failed", e);
    }
    onClose();
  };
  const cut = async () => {
    try {
      const [a, b] = selection();
      await copyTextToClipboard(chosenText());
      if (a === b) {
        setValue(input, "", 0);
      } else {
        setValue(input, input.value.slice(0, a) + input.value.slice(b), a);
      }
    } catch (e) {
      console.error("Cut failed", e);
    }
    onClose();
  };
  const clear = () => {
    setValue(input, "", 0);
    onClose();
  };

  return createPortal(
    <div ref={menu} className="chat-context-menu input-context-menu" role="menu" style={{ position: "fixed", left: place.left, top: place.top }}>
      <button type="button" role="menuitem" className="chat-context-menu-item" disabled={readOnly} onClick={() => void paste()}>
        <MenuIcon name="paste" />
        {t("common.paste")}
      </button>
      {!hideCopy && (
        <>
          <button type="button" role="menuitem" className="chat-context-menu-item" disabled={!hasText} onClick={() => void copy()}>
            <span className="menu-entry-icon-space" />
            {t("common.copy")}
          </button>
          <button type="button" role="menuitem" className="chat-context-menu-item" disabled={readOnly || !hasText} onClick={() => void cut()}>
            <span className="menu-entry-icon-space" />
            {t("common.cut")}
          </button>
        </>
      )}
      <button
        type="button"
        role="menuitem"
        className="chat-context-menu-item destructive"
        disabled={readOnly || !hasText}
        onClick={clear}
      >
        <MenuIcon name="clear" />
        {t("common.clear")}
      </button>
    </div>,
    document.body,
  );
}
