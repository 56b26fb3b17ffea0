import { describe, expect, it } from "vitest";
import { keepUnchanged } from "../app/refresh";

type Row = { id: string; name?: string; card?: { about?: string } | null };

const a: Row = { id: "a", name: "Ann", card: { about: "hi" } };
const b: Row = { id: "b", name: "Bob", card: null };

describe("keepUnchanged", () => {
  // previous, next (as a poll would parse it anew), which elements must be the earlier objects,
  // and whether the whole earlier list comes back.
  it.each<[string, Row[], Row[], boolean[], boolean]>([
    ["the same fields give back the earlier list", [a, b], [{ ...a, card: { about: "hi" } }, { ...b }], [true, true], true],
    ["a changed name replaces that element only", [a, b], [{ ...a }, { ...b, name: "Bobby" }], [true, false], false],
    ["a changed nested field counts", [a, b], [{ ...a, card: { about: "bye" } }, { ...b }], [false, true], false],
    ["an added field counts", [a], [{ ...a, name: "Ann", extra: 1 } as Row], [false], false],
    ["a removed element changes the list", [a, b], [{ ...a }], [true], false],
    ["an added element changes the list", [a], [{ ...a }, { ...b }], [true, false], false],
    ["a new order compares by place", [a, b], [{ ...b }, { ...a }], [false, false], false],
    ["null and an object differ", [b], [{ ...b, card: {} }], [false], false],
  ])("%s", (_, previous, next, kept, whole) => {
    const out = keepUnchanged(previous, next);
    expect(out === previous).toBe(whole);
    expect(out.map((item, i) => item === previous[i])).toEqual(kept);
    expect(out).toEqual(next);
  });
});
