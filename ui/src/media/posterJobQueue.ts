// Poster-making jobs with a bounded number running at once. Callers asking for the same key
// share one job; a job nobody waits for any more is cancelled (before it starts it never runs,
// while it runs its signal is aborted).
export type PosterQueueStats = { active: number; queued: number; jobs: number };
export type PosterTask<T> = (signal: AbortSignal) => Promise<T>;

type Subscriber<T> = {
  signal?: AbortSignal;
  onAbort?: () => void;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
};

type Job<T> = {
  key: string;
  task: PosterTask<T>;
  controller: AbortController;
  subscribers: Set<Subscriber<T>>;
  started: boolean;
};

export function posterCancelled(): Error {
  const error = new Error("poster job cancelled");
  error.name = "AbortError";
  return error;
}

export function isPosterCancelled(error: unknown): boolean {
  return error instanceof Error && error.name === "AbortError";
}

export class PosterJobQueue<T> {
  private readonly pending: Job<T>[] = [];
  private readonly byKey = new Map<string, Job<T>>();
  private active = 0;

  constructor(
    private readonly limit: number,
    private readonly onStats?: (stats: PosterQueueStats) => void,
  ) {
    if (!Number.isInteger(limit) || limit < 1) {
      throw new Error("poster queue limit must be at least one");
    }
  }

  stats(): PosterQueueStats {
    return { active: this.active, queued: this.pending.length, jobs: this.byKey.size };
  }

  enqueue(key: string, task: PosterTask<T>, signal?: AbortSignal): Promise<T> {
    if (signal?.aborted) {
      return Promise.reject(posterCancelled());
    }
    let job = this.byKey.get(key);
    if (!job) {
      job = { key, task, controller: new AbortController(), subscribers: new Set(), started: false };
      this.byKey.set(key, job);
      this.pending.push(job);
    }
    const owner = job;
    const result = new Promise<T>((resolve, reject) => {
      const subscriber: Subscriber<T> = { signal, resolve, reject };
      if (signal) {
        subscriber.onAbort = () => {
          if (!owner.subscribers.delete(subscriber)) {
            return;
          }
          reject(posterCancelled());
          if (owner.subscribers.size === 0) {
            this.cancel(owner);
          }
        };
        signal.addEventListener("abort", subscriber.onAbort, { once: true });
      }
      owner.subscribers.add(subscriber);
    });
    this.report();
    this.pump();
    return result;
  }

  private cancel(job: Job<T>): void {
    job.controller.abort();
    if (this.byKey.get(job.key) === job) {
      this.byKey.delete(job.key);
    }
    if (!job.started) {
      const at = this.pending.indexOf(job);
      if (at >= 0) {
        this.pending.splice(at, 1);
      }
      this.report();
      this.pump();
    }
  }

  private pump(): void {
    while (this.active < this.limit && this.pending.length > 0) {
      const job = this.pending.shift()!;
      if (job.subscribers.size === 0) {
        if (this.byKey.get(job.key) === job) {
          this.byKey.delete(job.key);
        }
        continue;
      }
      job.started = true;
      this.active++;
      this.report();
      // On the next turn, so that a task that throws at once still settles its subscribers.
      Promise.resolve()
        .then(() => job.task(job.controller.signal))
        .then(
          (value) => this.finish(job, (s) => s.resolve(value)),
          (error) => this.finish(job, (s) => s.reject(error)),
        );
    }
  }

  private finish(job: Job<T>, settle: (s: Subscriber<T>) => void): void {
    for (const subscriber of job.subscribers) {
      if (subscriber.signal && subscriber.onAbort) {
        subscriber.signal.removeEventListener("abort", subscriber.onAbort);
      }
      settle(subscriber);
    }
    job.subscribers.clear();
    if (this.byKey.get(job.key) === job) {
      this.byKey.delete(job.key);
    }
    this.active--;
    this.report();
    this.pump();
  }

  private report(): void {
    this.onStats?.(this.stats());
  }
}
