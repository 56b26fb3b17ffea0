// The window of a virtualised list: which rows to render for a scroll position, given the
// measured heights of rows seen so far and an estimate for the others. The DOM then holds the
// visible rows plus an overscan on each side, however long the list is.

export type WindowRange = { start: number; end: number; padTop: number; padBottom: number; total: number };

export class HeightIndex {
  private heights: number[] = [];
  private offsets: number[] = [0];
  private dirtyFrom = 0;

  constructor(private readonly estimate: number) {}

  // Rows are identified by position; keyed callers reset when rows are inserted before others.
  resize(count: number): void {
    if (count < this.heights.length) {
      this.heights.length = count;
    }
    while (this.heights.length < count) {
      this.heights.push(this.estimate);
    }
    this.dirtyFrom = Math.min(this.dirtyFrom, count);
  }

  setAll(heights: number[]): void {
    this.heights = heights.slice();
    this.dirtyFrom = 0;
  }

  heightsCopy(): number[] {
    return this.heights.slice();
  }

  set(index: number, height: number): boolean {
    if (index < 0 || index >= this.heights.length || Math.abs(this.heights[index] - height) < 0.5) {
      return false;
    }
    this.heights[index] = height;
    this.dirtyFrom = Math.min(this.dirtyFrom, index);
    return true;
  }

  get count(): number {
    return this.heights.length;
  }

  private settle(): void {
    if (this.offsets.length !== this.heights.length + 1) {
      this.offsets.length = this.heights.length + 1;
      this.dirtyFrom = Math.min(this.dirtyFrom, this.heights.length);
    }
    this.offsets[0] = 0;
    for (let i = this.dirtyFrom; i < this.heights.length; i++) {
      this.offsets[i + 1] = this.offsets[i] + this.heights[i];
    }
    this.dirtyFrom = this.heights.length;
  }

  offsetOf(index: number): number {
    this.settle();
    return this.offsets[Math.max(0, Math.min(index, this.heights.length))];
  }

  total(): number {
    return this.offsetOf(this.heights.length);
  }

  // The first row whose bottom lies below `y`.
  indexAt(y: number): number {
    this.settle();
    let lo = 0;
    let hi = this.heights.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.offsets[mid + 1] <= y) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
}

export function computeWindow(index: HeightIndex, scrollTop: number, viewport: number, overscan: number): WindowRange {
  const count = index.count;
  const total = index.total();
  if (count === 0) {
    return { start: 0, end: 0, padTop: 0, padBottom: 0, total };
  }
  const top = Math.max(0, Math.min(scrollTop, Math.max(0, total - viewport)));
  const first = Math.min(index.indexAt(top), count - 1);
  const last = Math.min(index.indexAt(top + Math.max(viewport, 1)), count - 1);
  const start = Math.max(0, first - overscan);
  const end = Math.min(count, last + 1 + overscan);
  return { start, end, padTop: index.offsetOf(start), padBottom: total - index.offsetOf(end), total };
}
