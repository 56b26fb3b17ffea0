// One run at a time of an asynchronous job, with every trigger that comes while it runs folded
// into a single run after it: a burst of events costs two runs, and the last trigger is never
// lost. A failed run goes to `failed` (which logs it) and does not stop later runs.
export function coalescing(job: () => Promise<unknown>, failed: (error: unknown) => void): () => void {
  let running = false;
  let again = false;
  const trigger = () => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    again = false;
    job()
      .catch(failed)
      .finally(() => {
        running = false;
        if (again) {
          trigger();
        }
      });
  };
  return trigger;
}
