import { describe, expect, it } from "vitest";
import { seekTimes } from "../media/posterFrames";
import { type PosterAnswer, type PosterDeps, runPosterPipeline, VERIFIED_POSTER_PREFIX } from "../media/posterPipeline";

type Setup = { stored: string | null; black?: boolean; extracted?: PosterAnswer | Error; cached?: string };

// The pipeline over fakes that record what it asked and stored.
function fakes(setup: Setup) {
  const calls = { checked: 0, extracted: 0, stored: [] as string[], cached: new Map<string, string>() };
  if (setup.cached) {
    calls.cached.set("att", setup.cached);
  }
  const deps: PosterDeps = {
    cacheGet: (id) => calls.cached.get(id) ?? null,
    cachePut: (id, address) => void calls.cached.set(id, address),
    getStored: async () => setup.stored,
    store: async (_, b64) => void calls.stored.push(b64),
    isBlack: async () => {
      calls.checked++;
      return !!setup.black;
    },
    extract: async () => {
      calls.extracted++;
      if (setup.extracted instanceof Error) {
        throw setup.extracted;
      }
      return setup.extracted ?? { poster: null, verified: false };
    },
  };
  return { deps, calls };
}

const jpeg = (b64: string) => "data:image/jpeg;base64," + b64;
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("poster pipeline", () => {
  it.each<[string, Setup, { shown: string | null; checked: number; extracted: number; stored: string[] }]>([
    ["a cached poster is shown without any read", { stored: "IGNORED", cached: "blob:c" }, { shown: "blob:c", checked: 0, extracted: 0, stored: [] }],
    ["a stored poster with the marker is shown without a check", { stored: VERIFIED_POSTER_PREFIX + "QUJD" }, { shown: jpeg("QUJD"), checked: 0, extracted: 0, stored: [] }],
    ["an unmarked poster that is not black is shown and stored with the marker", { stored: "QUJD", black: false }, { shown: jpeg("QUJD"), checked: 1, extracted: 0, stored: [VERIFIED_POSTER_PREFIX + "QUJD"] }],
    [
      "an unmarked black poster is replaced by a verified frame",
      { stored: "QkxL", black: true, extracted: { poster: jpeg("RlJN"), verified: true } },
      { shown: jpeg("RlJN"), checked: 1, extracted: 1, stored: [VERIFIED_POSTER_PREFIX + "RlJN"] },
    ],
    [
      "a frame black through every seek is still stored with the marker",
      { stored: null, extracted: { poster: jpeg("QkxL"), verified: true } },
      { shown: jpeg("QkxL"), checked: 0, extracted: 1, stored: [VERIFIED_POSTER_PREFIX + "QkxL"] },
    ],
    [
      "a timed-out frame is stored without the marker, so the next view tries again",
      { stored: null, extracted: { poster: jpeg("SGFs"), verified: false } },
      { shown: jpeg("SGFs"), checked: 0, extracted: 1, stored: ["SGFs"] },
    ],
    [
      "no frame keeps the black stored poster and stores nothing",
      { stored: "QkxL", black: true, extracted: { poster: null, verified: false } },
      { shown: jpeg("QkxL"), checked: 1, extracted: 1, stored: [] },
    ],
    ["a failing extraction shows nothing and stores nothing", { stored: null, extracted: new Error("decode") }, { shown: null, checked: 0, extracted: 1, stored: [] }],
  ])("%s", async (_, setup, expected) => {
    const { deps, calls } = fakes(setup);
    const shown = await runPosterPipeline("att", new AbortController().signal, deps);
    await flush();
    expect(shown).toBe(expected.shown);
    expect({ checked: calls.checked, extracted: calls.extracted, stored: calls.stored }).toEqual({
      checked: expected.checked,
      extracted: expected.extracted,
      stored: expected.stored,
    });
    if (expected.shown) {
      expect(calls.cached.get("att")).toBe(expected.shown);
    }
  });

  it("stores nothing and shows nothing once cancelled during the stored read", async () => {
    const controller = new AbortController();
    const { deps, calls } = fakes({ stored: "QUJD", extracted: { poster: jpeg("RlJN"), verified: true } });
    const read = deps.getStored;
    deps.getStored = async (id) => {
      controller.abort();
      return read(id);
    };
    expect(await runPosterPipeline("att", controller.signal, deps)).toBeNull();
    await flush();
    expect(calls).toMatchObject({ checked: 0, extracted: 0, stored: [] });
  });
});

describe("seek points", () => {
  it.each([
    [0.05, [0.1]],
    [0, [0.1]],
    [Number.NaN, [0.1]],
    [Number.POSITIVE_INFINITY, [0.1]],
    [2, [0.2, 0.5, 1]],
    [60, [1, 15, 30]],
    [0.3, [0.1, 0.15]],
  ])("of a video of %s s are %j", (duration, expected) => {
    const times = seekTimes(duration);
    expect(times).toHaveLength(expected.length);
    times.forEach((t, i) => expect(t).toBeCloseTo(expected[i], 9));
  });
});
