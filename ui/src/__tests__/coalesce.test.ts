import { describe, expect, it } from "vitest";
import { coalescing } from "../screens/chat/coalesce";

describe("coalesced reloads", () => {
  it.each([
    ["one trigger runs once", 1, 1],
    ["a burst while running runs once more after", 5, 2],
  ])("%s", async (_, triggers, runs) => {
    let started = 0;
    let finish: () => void = () => {};
    const trigger = coalescing(
      () =>
        new Promise<void>((resolve) => {
          started++;
          finish = resolve;
        }),
      () => {},
    );
    for (let i = 0; i < triggers; i++) {
      trigger();
    }
    for (let i = 0; i < 4; i++) {
      finish();
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(started).toBe(runs);
  });

  it("hands each failed run to its failure handler and keeps going", async () => {
    let started = 0;
    const failures: unknown[] = [];
    const trigger = coalescing(
      async () => {
        started++;
        throw new Error("page " + started + " failed");
      },
      (e) => failures.push((e as Error).message),
    );
    trigger();
    await new Promise((r) => setTimeout(r, 0));
    trigger();
    await new Promise((r) => setTimeout(r, 0));
    expect(started).toBe(2);
    expect(failures).toEqual(["page 1 failed", "page 2 failed"]);
  });
});
