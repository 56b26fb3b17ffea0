import { describe, expect, it } from "vitest";
import { computeWindow, HeightIndex } from "../components/virtualWindow";

describe("virtual window", () => {
  const cases: { name: string; count: number; scroll: (total: number) => number }[] = [
    { name: "top of 100 000 rows", count: 100_000, scroll: () => 0 },
    { name: "middle of 100 000 rows", count: 100_000, scroll: (t) => t / 2 },
    { name: "bottom of 100 000 rows", count: 100_000, scroll: (t) => t },
    { name: "past the end", count: 5000, scroll: (t) => t * 3 },
    { name: "short list", count: 3, scroll: () => 0 },
  ];
  for (const c of cases) {
    it("renders a bounded number of rows: " + c.name, () => {
      const index = new HeightIndex(50);
      index.resize(c.count);
      const w = computeWindow(index, c.scroll(index.total()), 600, 5);
      expect(w.end - w.start).toBeLessThanOrEqual(Math.min(c.count, 600 / 50 + 1 + 10));
      expect(w.end - w.start).toBeGreaterThan(0);
      // The padding and the rendered rows add up to the whole height.
      expect(w.padTop + (index.offsetOf(w.end) - index.offsetOf(w.start)) + w.padBottom).toBeCloseTo(w.total);
    });
  }

  it("uses measured heights for the offsets", () => {
    const index = new HeightIndex(10);
    index.resize(4);
    index.set(1, 100);
    expect(index.offsetOf(2)).toBe(110);
    expect(index.total()).toBe(130);
    expect(index.indexAt(0)).toBe(0);
    expect(index.indexAt(10)).toBe(1);
    expect(index.indexAt(109)).toBe(1);
    expect(index.indexAt(110)).toBe(2);
    const w = computeWindow(index, 105, 10, 0);
    expect([w.start, w.end]).toEqual([1, 3]);
  });

  it("gives an empty window for an empty list", () => {
    const index = new HeightIndex(10);
    expect(computeWindow(index, 0, 500, 5)).toEqual({ start: 0, end: 0, padTop: 0, padBottom: 0, total: 0 });
  });
});
