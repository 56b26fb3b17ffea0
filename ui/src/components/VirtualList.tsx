// A virtualised vertical list: only the rows in view plus an overscan are in the DOM; the
// rest is padding of their measured (or estimated) height. Heights are remembered by row key,
// so rows added before the others (older pages) keep their measurements.
import { type ReactNode, type UIEvent, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { computeWindow, HeightIndex } from "./virtualWindow";

// Operations on a mounted list, for rows that may not be in the DOM.
export type VirtualListHandle = {
  // Scrolls so that the row with `key` is centred, by the known (or estimated) heights; false
  // when no row has that key.
  scrollToKey(key: string, behavior?: ScrollBehavior): boolean;
};

export type VirtualListProps<T> = {
  items: readonly T[];
  itemKey: (item: T) => string;
  renderItem: (item: T, index: number) => ReactNode;
  estimate: number;
  overscan?: number;
  className?: string;
  scrollRef?: (el: HTMLDivElement | null) => void;
  onScroll?: (el: HTMLDivElement) => void;
  role?: string;
  ariaLabel?: string;
  testId?: string;
  // Asked after every render: true keeps the list scrolled to its bottom (a chat that was
  // at its newest message stays there while rows are measured or added).
  followBottom?: () => boolean;
  handle?: { current: VirtualListHandle | null };
};

// Follows the heights of the rows in the DOM: `watch` starts observing a row's element under its
// key and gives back the call that stops it.
type RowWatcher = { watch(el: HTMLElement, key: string): () => void; disconnect(): void };

// One row, observed for its height while it is in the DOM and no longer once it leaves, so the
// observer follows the visible rows only rather than every row ever shown.
function MeasuredRow(props: { rowKey: string; watcher: RowWatcher | null; children: ReactNode }) {
  const node = useRef<HTMLDivElement | null>(null);
  const { watcher, rowKey } = props;
  useLayoutEffect(() => {
    const el = node.current;
    if (!el || !watcher) {
      return;
    }
    return watcher.watch(el, rowKey);
  }, [watcher, rowKey]);
  return (
    <div ref={node} className="virtual-row">
      {props.children}
    </div>
  );
}

export function VirtualList<T>(props: VirtualListProps<T>) {
  const { items, itemKey, estimate } = props;
  const overscan = props.overscan ?? 6;
  const el = useRef<HTMLDivElement | null>(null);
  const known = useRef(new Map<string, number>());
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(600);
  const [version, setVersion] = useState(0);

  const index = useMemo(() => {
    const heights = new HeightIndex(estimate);
    heights.setAll(items.map((item) => known.current.get(itemKey(item)) ?? estimate));
    return heights;
    // `version` changes when a measurement changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [items, itemKey, estimate, version]);

  // A list that follows its bottom is drawn at the bottom from its first render, rather than at
  // the last scroll position until the layout effect below has moved it.
  const following = props.followBottom?.() ?? false;
  const range = computeWindow(index, following ? Number.MAX_SAFE_INTEGER : scrollTop, viewport, overscan);

  // The key of each observed row is kept beside its element rather than written into the DOM.
  const watcher = useMemo((): RowWatcher | null => {
    if (typeof ResizeObserver === "undefined") {
      return null;
    }
    const keys = new WeakMap<Element, string>();
    const observer = new ResizeObserver((entries) => {
      let changed = false;
      for (const entry of entries) {
        const target = entry.target as HTMLElement;
        const key = keys.get(target);
        if (key === undefined) {
          continue;
        }
        const h = target.offsetHeight;
        if (h > 0 && Math.abs((known.current.get(key) ?? -1) - h) >= 0.5) {
          known.current.set(key, h);
          changed = true;
        }
      }
      if (changed) {
        setVersion((v) => v + 1);
      }
    });
    return {
      watch(el, key) {
        keys.set(el, key);
        observer.observe(el);
        return () => {
          observer.unobserve(el);
          keys.delete(el);
        };
      },
      disconnect: () => observer.disconnect(),
    };
  }, []);

  useLayoutEffect(() => () => watcher?.disconnect(), [watcher]);

  // Forget measurements of rows that left the list, so the map stays as long as the list.
  useLayoutEffect(() => {
    if (known.current.size > items.length * 2 + 64) {
      const keep = new Set(items.map(itemKey));
      for (const key of known.current.keys()) {
        if (!keep.has(key)) {
          known.current.delete(key);
        }
      }
    }
  }, [items, itemKey]);

  // The list's height is not read here: reading it inside React's commit would lay the whole
  // page out on the spot (the first layout after a large change, such as the chat list arriving
  // at unlock, about 8 ms for 1000 chats) and again in the next frame. The observer below reports
  // it after the frame's own layout and before its paint; until then the window assumes 600 px.
  const attach = useCallback(
    (node: HTMLDivElement | null) => {
      el.current = node;
      props.scrollRef?.(node);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  useLayoutEffect(() => {
    const node = el.current;
    if (!node) {
      return;
    }
    if (typeof ResizeObserver === "undefined") {
      setViewport(node.clientHeight || 600);
      return;
    }
    // Its first report comes as soon as the list has been laid out.
    const ro = new ResizeObserver(() => setViewport(node.clientHeight || 600));
    ro.observe(node);
    return () => ro.disconnect();
  }, []);

  // Scrolling to the bottom reads the scroll height, which lays the page out. Done in the commit
  // it would lay out the rows once there and again in the frame after whatever the rest of the
  // commit changes; done at the start of the next frame (before its layout and paint, so the
  // frame still shows the bottom) the page is laid out once. It runs only when the rows or their
  // heights changed, and not for an empty list. While following, the window is drawn at the
  // bottom whatever the scroll position, so the position is taken from the scroll event.
  const bottomFrame = useRef(0);
  useLayoutEffect(() => {
    if (items.length > 0 && props.followBottom?.() && !bottomFrame.current) {
      bottomFrame.current = requestAnimationFrame(() => {
        bottomFrame.current = 0;
        const node = el.current;
        if (node && props.followBottom?.()) {
          node.scrollTop = node.scrollHeight;
        }
      });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [items, index, viewport, range.start, range.end, following]);
  useLayoutEffect(() => () => cancelAnimationFrame(bottomFrame.current), []);

  const latest = useRef({ items, itemKey, index, viewport });
  latest.current = { items, itemKey, index, viewport };
  const handle = props.handle;
  useLayoutEffect(() => {
    if (!handle) {
      return;
    }
    handle.current = {
      scrollToKey(key, behavior = "auto") {
        const node = el.current;
        const now = latest.current;
        const at = now.items.findIndex((item) => now.itemKey(item) === key);
        if (!node || at < 0) {
          return false;
        }
        const rowTop = now.index.offsetOf(at);
        const rowHeight = now.index.offsetOf(at + 1) - rowTop;
        const top = Math.max(0, rowTop + rowHeight / 2 - (node.clientHeight || now.viewport) / 2);
        if (typeof node.scrollTo === "function") {
          node.scrollTo({ top, behavior });
        } else {
          node.scrollTop = top;
        }
        return true;
      },
    };
    return () => {
      handle.current = null;
    };
  }, [handle]);

  const onScroll = (event: UIEvent<HTMLDivElement>) => {
    const node = event.currentTarget;
    setScrollTop(node.scrollTop);
    props.onScroll?.(node);
  };

  const rows: ReactNode[] = [];
  for (let i = range.start; i < range.end; i++) {
    const item = items[i];
    const key = itemKey(item);
    rows.push(
      <MeasuredRow key={key} rowKey={key} watcher={watcher}>
        {props.renderItem(item, i)}
      </MeasuredRow>,
    );
  }

  return (
    <div
      ref={attach}
      className={"virtual-list " + (props.className ?? "")}
      onScroll={onScroll}
      role={props.role}
      aria-label={props.ariaLabel}
      data-testid={props.testId}
    >
      <div style={{ height: range.padTop }} aria-hidden="true" />
      {rows}
      <div style={{ height: range.padBottom }} aria-hidden="true" />
    </div>
  );
}
