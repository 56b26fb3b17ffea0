// The page-wide cache of poster images (data or blob URLs) by attachment id, so that scrolling
// back to a video needs no new read. Least recently used first out; a dropped blob URL is
// released so that its memory goes with it.
export const POSTER_CACHE_LIMIT = 60;

export class PosterCache {
  private readonly entries = new Map<string, string>();

  constructor(
    private readonly limit = POSTER_CACHE_LIMIT,
    private readonly release: (address: string) => void = (address) => URL.revokeObjectURL(address),
  ) {}

  get(id: string): string | null {
    const address = this.entries.get(id);
    if (address === undefined) {
      return null;
    }
    this.entries.delete(id);
    this.entries.set(id, address);
    return address;
  }

  put(id: string, address: string): void {
    const old = this.entries.get(id);
    this.entries.delete(id);
    if (old !== undefined && old !== address && old.startsWith("blob:")) {
      this.release(old);
    }
    this.entries.set(id, address);
    while (this.entries.size > this.limit) {
      const [oldestId, oldest] = this.entries.entries().next().value as [string, string];
      this.entries.delete(oldestId);
      if (oldest.startsWith("blob:")) {
        this.release(oldest);
      }
    }
  }

  get size(): number {
    return this.entries.size;
  }
}

const pageCache = new PosterCache();

export function posterCacheGet(id: string): string | null {
  return pageCache.get(id);
}

export function posterCachePut(id: string, address: string): void {
  pageCache.put(id, address);
}
