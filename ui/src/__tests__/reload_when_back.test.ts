// The page after a restart it asked for: it waits for the old program to go and the new one to
// answer on the same address, then reloads; it gives up when nothing comes back.
import { describe, expect, it } from "vitest";
import { reloadWhenBack } from "../app/reloadWhenBack";

// A served address that answers as `answers` says, probe by probe (the last answer repeats).
function address(answers: boolean[]) {
  let i = 0;
  const seen: boolean[] = [];
  const probe = async () => {
    const got = answers[Math.min(i++, answers.length - 1)];
    seen.push(got);
    return got;
  };
  return { probe, seen };
}

describe("reload when back", () => {
  it.each<[string, boolean[], boolean, number]>([
    ["the old program still answers, goes, then the new one answers", [true, true, false, false, true], true, 5],
    ["the old program had gone before the first probe", [false, false, true], true, 3],
    ["the address never answers again", [true, false], false, 2 + 6],
    ["the old program never goes: reloaded onto it after the wait", [true], true, 3 + 1],
  ])("%s", async (_, answers, reloaded, probes) => {
    const { probe, seen } = address(answers);
    let reloads = 0;
    const done = await reloadWhenBack({ probe, reload: () => void reloads++, wait: async () => {}, goneTries: 3, backTries: 6 });
    expect(done).toBe(reloaded);
    expect(reloads).toBe(reloaded ? 1 : 0);
    expect(seen.length).toBe(probes);
  });
});
