// Long press on touch screens and pens: a press held 550 ms without moving more than 8 px opens
// the element's menu at the press point, and the click that ends that press is swallowed, so the
// press does not also act as a tap. Mouse pointers are left to the right click.
import { type MouseEvent, type PointerEvent, useEffect, useMemo, useRef } from "react";

export const LONG_PRESS_MS = 550;
const MOVE_LIMIT_SQUARED = 64;

export type PressTimers = { set(run: () => void, ms: number): number; clear(id: number): void };

const windowTimers: PressTimers = {
  set: (run, ms) => window.setTimeout(run, ms),
  clear: (id) => window.clearTimeout(id),
};

export class LongPressTracker {
  private timer: number | null = null;
  private startX = 0;
  private startY = 0;
  private swallowClick = false;

  constructor(
    private readonly fire: (x: number, y: number) => void,
    private readonly timers: PressTimers = windowTimers,
  ) {}

  down(pointerType: string, x: number, y: number): void {
    if (pointerType === "mouse") {
      return;
    }
    this.stop();
    this.swallowClick = false;
    this.startX = x;
    this.startY = y;
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.swallowClick = true;
      this.fire(x, y);
    }, LONG_PRESS_MS);
  }

  move(x: number, y: number): void {
    if (this.timer === null) {
      return;
    }
    const dx = x - this.startX;
    const dy = y - this.startY;
    if (dx * dx + dy * dy > MOVE_LIMIT_SQUARED) {
      this.stop();
    }
  }

  // Lifting, cancelling or leaving the element.
  stop(): void {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
  }

  // Whether this click ends a press that opened the menu; asked once per click.
  takeClick(): boolean {
    const swallow = this.swallowClick;
    this.swallowClick = false;
    return swallow;
  }
}

export type LongPressHandlers = {
  onPointerDown: (e: PointerEvent) => void;
  onPointerMove: (e: PointerEvent) => void;
  onPointerUp: () => void;
  onPointerCancel: () => void;
  onPointerLeave: () => void;
  onClickCapture: (e: MouseEvent) => void;
};

// The handlers to spread on the element; `open` may change between renders.
export function useLongPress(open: (x: number, y: number) => void): LongPressHandlers {
  const handlers = useRowLongPress(pressedElement, (_row, x, y) => open(x, y));
  return useMemo(() => {
    const { onContextMenu: _rowsOnly, ...press } = handlers;
    return press;
  }, [handlers]);
}

const pressedElement = (target: EventTarget | null): EventTarget | null => target;

export type RowLongPressHandlers = LongPressHandlers & { onContextMenu: (e: MouseEvent) => void };

// Long press and right click for the rows of a list, with one tracker for the whole list rather
// than one per row: spread on an element around the rows, it finds the pressed row from the
// event's target (`rowOf`, null outside any row) when the press begins, and `open` gets it.
// Both callbacks may change between renders.
export function useRowLongPress<T>(
  rowOf: (target: EventTarget | null) => T | null,
  open: (row: T, x: number, y: number) => void,
): RowLongPressHandlers {
  const latest = useRef({ rowOf, open });
  latest.current = { rowOf, open };
  const pressed = useRef<T | null>(null);
  const tracker = useMemo(
    () =>
      new LongPressTracker((x, y) => {
        if (pressed.current !== null) {
          latest.current.open(pressed.current, x, y);
        }
      }),
    [],
  );
  useEffect(() => () => tracker.stop(), [tracker]);
  return useMemo(
    () => ({
      onPointerDown: (e: PointerEvent) => {
        pressed.current = latest.current.rowOf(e.target);
        if (pressed.current === null) {
          tracker.stop();
          return;
        }
        tracker.down(e.pointerType, e.clientX, e.clientY);
      },
      onPointerMove: (e: PointerEvent) => tracker.move(e.clientX, e.clientY),
      onPointerUp: () => tracker.stop(),
      onPointerCancel: () => tracker.stop(),
      onPointerLeave: () => tracker.stop(),
      // The click that ends a press which opened a menu is swallowed only on a row: the next click
      // may as well be on that menu (which React nests here even when it is drawn elsewhere),
      // and it still uses up the mark.
      onClickCapture: (e: MouseEvent) => {
        if (tracker.takeClick() && latest.current.rowOf(e.target) !== null) {
          e.preventDefault();
          e.stopPropagation();
        }
      },
      onContextMenu: (e: MouseEvent) => {
        const row = latest.current.rowOf(e.target);
        if (row !== null) {
          e.preventDefault();
          latest.current.open(row, e.clientX, e.clientY);
        }
      },
    }),
    [tracker],
  );
}
