// @vitest-environment jsdom
import { createElement } from "react";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { VirtualList, type VirtualListHandle, type VirtualListProps } from "../components/VirtualList";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A list of `count` text rows ("row-0" …) 40 px high by estimate, in a new element of the document.
function mountRows(count: number, extra: Partial<VirtualListProps<string>>) {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  const items = Array.from({ length: count }, (_, i) => "row-" + i);
  let el: HTMLDivElement | null = null;
  act(() => {
    root.render(
      createElement(VirtualList<string>, {
        items,
        itemKey: (s: string) => s,
        renderItem: (s: string) => createElement("span", null, s),
        estimate: 40,
        scrollRef: (node: HTMLDivElement | null) => {
          el = node;
        },
        ...extra,
      }),
    );
  });
  return { host, root, scroller: () => el! };
}

describe("VirtualList in a document", () => {
  it("keeps the DOM bounded for a long list and follows the scroll position", () => {
    const { host, root, scroller } = mountRows(100_000, { overscan: 4 });
    const rows = () => host.querySelectorAll(".virtual-row");
    expect(rows().length).toBeGreaterThan(0);
    expect(rows().length).toBeLessThanOrEqual(600 / 40 + 1 + 8);
    expect(rows()[0].textContent).toBe("row-0");
    act(() => {
      scroller().scrollTop = 40 * 50_000;
      scroller().dispatchEvent(new Event("scroll"));
    });
    expect(rows().length).toBeLessThanOrEqual(600 / 40 + 1 + 8);
    expect(Array.from(rows()).some((r) => r.textContent === "row-50000")).toBe(true);
    act(() => root.unmount());
  });

  it("scrolls a row that is not drawn to the centre by the known heights", () => {
    const handle: { current: VirtualListHandle | null } = { current: null };
    const { host, root, scroller } = mountRows(100, { overscan: 2, handle });
    const drawn = () => Array.from(host.querySelectorAll(".virtual-row")).map((r) => r.textContent);
    expect(drawn()).not.toContain("row-60");
    // Row 60 spans 2400..2440 px; centred in the 600 px view the list's top is at 2120.
    act(() => {
      expect(handle.current!.scrollToKey("row-60")).toBe(true);
      scroller().dispatchEvent(new Event("scroll"));
    });
    expect(scroller().scrollTop).toBe(2120);
    expect(drawn()).toContain("row-60");
    // The first rows cannot be centred: the list stays at its top.
    act(() => void handle.current!.scrollToKey("row-1"));
    expect(scroller().scrollTop).toBe(0);
    expect(handle.current!.scrollToKey("row-100")).toBe(false);
    act(() => root.unmount());
    expect(handle.current).toBeNull();
  });

  it("observes the heights of the rows in the DOM only, not of every row it ever showed", () => {
    const observed = new Set<Element>();
    class CountingObserver {
      observe(el: Element) {
        observed.add(el);
      }
      unobserve(el: Element) {
        observed.delete(el);
      }
      disconnect() {
        observed.clear();
      }
    }
    const saved = (globalThis as { ResizeObserver?: unknown }).ResizeObserver;
    (globalThis as { ResizeObserver?: unknown }).ResizeObserver = CountingObserver;
    try {
      const { host, root, scroller } = mountRows(10_000, { overscan: 4 });
      for (let step = 1; step <= 50; step++) {
        act(() => {
          scroller().scrollTop = 40 * 150 * step;
          scroller().dispatchEvent(new Event("scroll"));
        });
      }
      const rows = host.querySelectorAll(".virtual-row");
      const rowsObserved = [...observed].filter((el) => (el as HTMLElement).classList.contains("virtual-row"));
      expect(rowsObserved.length).toBe(rows.length);
      expect(rowsObserved.every((el) => el.isConnected)).toBe(true);
      act(() => root.unmount());
    } finally {
      (globalThis as { ResizeObserver?: unknown }).ResizeObserver = saved;
    }
  });

  it("draws a list that follows its bottom at the bottom from the first render", () => {
    const { host, root } = mountRows(5000, { overscan: 4, followBottom: () => true });
    const texts = Array.from(host.querySelectorAll(".virtual-row")).map((r) => r.textContent);
    expect(texts).toContain("row-4999");
    expect(texts).not.toContain("row-0");
    act(() => root.unmount());
  });
});
