// After a restart the page asked for (a profile import), in a browser on the served address: the
// restarted program serves the same address, so the page waits until the old program has gone
// and the new one answers, then loads itself again. Inside the program's own window the window
// itself is restarted and this is not used.

type Probe = () => Promise<boolean>;

// Whether the served address answers now.
async function answers(): Promise<boolean> {
  try {
    const reply = await fetch(window.location.href, { cache: "no-store" });
    return reply.ok;
  } catch {
    return false;
  }
}

const pause = (ms: number) => new Promise<void>((resolve) => window.setTimeout(resolve, ms));

// Waits for the address to stop answering (at most `goneTries` probes: a restart that happened
// before the first probe is not waited for), then for it to answer again (at most `backTries`),
// and reloads. Resolves false when the program did not come back in that time.
export async function reloadWhenBack(
  { probe = answers, reload = () => window.location.reload(), wait = pause, goneTries = 30, backTries = 240, stepMs = 500 }:
    { probe?: Probe; reload?: () => void; wait?: (ms: number) => Promise<void>; goneTries?: number; backTries?: number; stepMs?: number } = {},
): Promise<boolean> {
  for (let i = 0; i < goneTries && (await probe()); i++) {
    await wait(stepMs);
  }
  for (let i = 0; i < backTries; i++) {
    if (await probe()) {
      reload();
      return true;
    }
    await wait(stepMs);
  }
  return false;
}
