import { describe, expect, it } from "vitest";
import { PosterCache } from "../media/posterCache";
import { type PosterQueueStats, PosterJobQueue } from "../media/posterJobQueue";

type Deferred = { resolve: (v: string) => void; reject: (e: unknown) => void; signal: AbortSignal };

// A task whose runs the test settles by hand, recording each start.
function manualTask(runs: Deferred[]) {
  return (signal: AbortSignal) =>
    new Promise<string>((resolve, reject) => {
      runs.push({ resolve, reject, signal });
    });
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("poster job queue", () => {
  it.each([[0], [1.5], [-1], [Number.NaN]])("refuses the limit %s", (limit) => {
    expect(() => new PosterJobQueue(limit)).toThrow("poster queue limit must be at least one");
  });

  it("runs a shared key once and gives both callers its result", async () => {
    const queue = new PosterJobQueue<string>(2);
    const runs: Deferred[] = [];
    const unused: Deferred[] = [];
    const a = queue.enqueue("k", manualTask(runs));
    const b = queue.enqueue("k", manualTask(unused));
    await tick();
    expect(runs).toHaveLength(1);
    expect(unused).toHaveLength(0);
    runs[0].resolve("poster");
    await expect(Promise.all([a, b])).resolves.toEqual(["poster", "poster"]);
    expect(queue.stats()).toEqual({ active: 0, queued: 0, jobs: 0 });
  });

  it("keeps the job for the caller that stays when the other cancels", async () => {
    const queue = new PosterJobQueue<string>(1);
    const runs: Deferred[] = [];
    const leaving = new AbortController();
    const a = queue.enqueue("k", manualTask(runs), leaving.signal);
    const b = queue.enqueue("k", manualTask(runs));
    await tick();
    leaving.abort();
    await expect(a).rejects.toMatchObject({ name: "AbortError", message: "poster job cancelled" });
    expect(runs[0].signal.aborted).toBe(false);
    runs[0].resolve("poster");
    await expect(b).resolves.toBe("poster");
  });

  it("never runs a job whose callers all cancelled before it started, and runs the next one", async () => {
    const queue = new PosterJobQueue<string>(1);
    const runs: Deferred[] = [];
    const first = queue.enqueue("busy", manualTask(runs));
    await tick();
    const one = new AbortController();
    const two = new AbortController();
    const a = queue.enqueue("k", manualTask(runs), one.signal);
    const b = queue.enqueue("k", manualTask(runs), two.signal);
    const later = queue.enqueue("later", manualTask(runs));
    one.abort();
    two.abort();
    await Promise.allSettled([a, b]);
    expect(queue.stats()).toEqual({ active: 1, queued: 1, jobs: 2 });
    runs[0].resolve("done");
    await first;
    await tick();
    expect(runs).toHaveLength(2);
    runs[1].resolve("later");
    await expect(later).resolves.toBe("later");
  });

  it("aborts the running task when its last caller leaves, and counts it active until it ends", async () => {
    const queue = new PosterJobQueue<string>(1);
    const runs: Deferred[] = [];
    const leaving = new AbortController();
    const a = queue.enqueue("k", manualTask(runs), leaving.signal);
    await tick();
    leaving.abort();
    await expect(a).rejects.toMatchObject({ name: "AbortError" });
    expect(runs[0].signal.aborted).toBe(true);
    expect(queue.stats().active).toBe(1);
    // A new request for the key is a new job, waiting for the slot.
    const again = queue.enqueue("k", manualTask(runs));
    expect(queue.stats()).toEqual({ active: 1, queued: 1, jobs: 1 });
    runs[0].reject(new Error("aborted"));
    await tick();
    await tick();
    expect(runs).toHaveLength(2);
    runs[1].resolve("fresh");
    await expect(again).resolves.toBe("fresh");
  });

  it("fails at once for a signal already cancelled and runs nothing", async () => {
    const queue = new PosterJobQueue<string>(1);
    const runs: Deferred[] = [];
    const gone = new AbortController();
    gone.abort();
    await expect(queue.enqueue("k", manualTask(runs), gone.signal)).rejects.toMatchObject({ name: "AbortError" });
    await tick();
    expect(runs).toHaveLength(0);
    expect(queue.stats().jobs).toBe(0);
  });

  it("never runs more than its limit at once, and passes a task's failure to its callers", async () => {
    const seen: PosterQueueStats[] = [];
    const queue = new PosterJobQueue<string>(2, (s) => seen.push(s));
    const runs: Deferred[] = [];
    const results = Array.from({ length: 5 }, (_, i) => queue.enqueue("k" + i, manualTask(runs)));
    const throwing = queue
      .enqueue("throws", () => {
        throw new Error("at once");
      })
      .then(
        () => "resolved",
        (e: Error) => e.message,
      );
    for (let done = 0; done < 5; done++) {
      await tick();
      expect(runs.length - done).toBeLessThanOrEqual(2);
      runs[done].resolve("p" + done);
    }
    await expect(Promise.all(results)).resolves.toEqual(["p0", "p1", "p2", "p3", "p4"]);
    await expect(throwing).resolves.toBe("at once");
    expect(Math.max(...seen.map((s) => s.active))).toBe(2);
    expect(queue.stats()).toEqual({ active: 0, queued: 0, jobs: 0 });
  });
});

describe("poster cache", () => {
  it("drops the least recently used entry past 60, releasing blob addresses", () => {
    const released: string[] = [];
    const cache = new PosterCache(60, (a) => released.push(a));
    for (let i = 0; i < 60; i++) {
      cache.put("id" + i, "blob:" + i);
    }
    expect(cache.get("id0")).toBe("blob:0");
    cache.put("id60", "data:image/jpeg;base64,AA==");
    expect(cache.size).toBe(60);
    expect(cache.get("id0")).toBe("blob:0");
    expect(cache.get("id1")).toBeNull();
    expect(released).toEqual(["blob:1"]);
  });

  it("replaces an entry of the same id, releasing the old blob but not data addresses", () => {
    const released: string[] = [];
    const cache = new PosterCache(2, (a) => released.push(a));
    cache.put("a", "blob:old");
    cache.put("a", "blob:new");
    cache.put("b", "data:x");
    cache.put("c", "data:y");
    expect(cache.get("a")).toBeNull();
    expect(released).toEqual(["blob:old", "blob:new"]);
    cache.put("d", "data:z");
    expect(released).toHaveLength(2);
  });
});
