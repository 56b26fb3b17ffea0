// A small menu at a point of the window, kept 8 px inside it; it closes on a press outside,
// on Escape and when the window is resized. With `alignEnd` the point is the menu's top-right
// corner, so the menu ends under its anchor whatever its measured width. A press on `anchor`
// (the button that opened the menu) is not a press outside: that button's own click closes the
// menu, and closing it on the press as well would let the click open it again.
// A press is a pointerdown, not a mousedown: after a touch held to open the menu, the browser
// sends that touch's mouse events when the finger lifts, and they land on what it pressed, not
// in the menu.
import { type ReactNode, type RefObject, useEffect, useLayoutEffect, useRef, useState } from "react";

export function FloatingMenu(props: {
  x: number;
  y: number;
  onClose: () => void;
  children: ReactNode;
  className?: string;
  alignEnd?: boolean;
  anchor?: RefObject<Element>;
}) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [pos, setPos] = useState({ left: props.x, top: props.y });
  const { onClose, anchor } = props;

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) {
      return;
    }
    const r = el.getBoundingClientRect();
    const left = props.alignEnd ? props.x - r.width : props.x;
    setPos({
      left: Math.max(8, Math.min(left, window.innerWidth - r.width - 8)),
      top: Math.max(8, Math.min(props.y, window.innerHeight - r.height - 8)),
    });
  }, [props.x, props.y, props.alignEnd]);

  useEffect(() => {
    const down = (e: Event) => {
      const target = e.target as Node;
      if (ref.current && !ref.current.contains(target) && !anchor?.current?.contains(target)) {
        onClose();
      }
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    document.addEventListener("pointerdown", down, true);
    document.addEventListener("keydown", key);
    window.addEventListener("resize", onClose);
    return () => {
      document.removeEventListener("pointerdown", down, true);
      document.removeEventListener("keydown", key);
      window.removeEventListener("resize", onClose);
    };
  }, [onClose, anchor]);

  return (
    <div ref={ref} className={"chat-context-menu " + (props.className ?? "")} role="menu" style={{ position: "fixed", left: pos.left, top: pos.top }}>
      {props.children}
    </div>
  );
}
