import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type AudioContextLike, CallTones, type OscillatorLike } from "../calls/callTones";

type Played = { frequency: number; start: number; stop: number | undefined; stopped: boolean; connected: boolean };

function fakeContext() {
  const played: Played[] = [];
  const ctx: AudioContextLike = {
    state: "running",
    currentTime: 10,
    destination: {},
    resume: async () => {},
    createOscillator: () => {
      const p: Played = { frequency: 0, start: -1, stop: undefined, stopped: false, connected: false };
      played.push(p);
      const osc: OscillatorLike = {
        type: "",
        frequency: { setValueAtTime: (v: number) => (p.frequency = v), linearRampToValueAtTime: () => {} },
        onended: null,
        connect: () => (p.connected = true),
        disconnect: () => (p.connected = false),
        start: (t) => (p.start = t),
        stop: (t) => {
          if (t === undefined) p.stopped = true;
          else p.stop = t;
        },
      };
      return osc;
    },
    createGain: () => ({ gain: { setValueAtTime: () => {}, linearRampToValueAtTime: () => {} }, connect: () => {}, disconnect: () => {} }),
  };
  return { ctx, played };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("call tones", () => {
  it.each([
    ["connecting", 600, 400, 0.12],
    ["ringback", 5000, 425, 1],
  ] as const)("%s beeps at once and every %i ms until stopped", (kind, period, frequency, length) => {
    const { ctx, played } = fakeContext();
    const tones = new CallTones(() => ctx);
    tones.startCallProgressTone("c1", kind);
    tones.startCallProgressTone("c1", kind);
    expect(played).toHaveLength(1);
    expect(played[0].frequency).toBe(frequency);
    expect(played[0].stop! - played[0].start).toBeCloseTo(length);
    vi.advanceTimersByTime(period * 3);
    expect(played).toHaveLength(4);
    tones.stopCallProgressTone("other");
    vi.advanceTimersByTime(period);
    expect(played).toHaveLength(5);
    tones.stopCallProgressTone("c1");
    expect(played.every((p) => p.stopped && !p.connected)).toBe(true);
    vi.advanceTimersByTime(period * 3);
    expect(played).toHaveLength(5);
    expect(tones.current).toBeNull();
  });

  it("a new kind replaces the running tone", () => {
    const { ctx, played } = fakeContext();
    const tones = new CallTones(() => ctx);
    tones.startCallProgressTone("c1", "connecting");
    tones.startCallProgressTone("c1", "ringback");
    expect(played[0].stopped).toBe(true);
    expect(tones.current).toEqual({ callId: "c1", kind: "ringback" });
  });

  it.each([
    ["busy", [[425, 10], [425, 10.7], [425, 11.4]]],
    ["ended", [[425, 10], [350, 10.21]]],
  ] as const)("the %s end tone", (kind, beeps) => {
    const { ctx, played } = fakeContext();
    const tones = new CallTones(() => ctx);
    tones.startCallProgressTone("c1", "ringback");
    tones.playCallEndTone(kind);
    expect(played[0].stopped).toBe(true);
    expect(played.slice(1).map((p) => [p.frequency, Number(p.start.toFixed(2))])).toEqual(beeps);
  });

  it("without an audio context nothing plays and nothing fails", () => {
    const tones = new CallTones(() => null);
    tones.startCallProgressTone("c1", "connecting");
    tones.playCallEndTone("busy");
    tones.stopCallProgressTone();
    expect(tones.current).toBeNull();
  });

  it("the first press resumes a suspended context, and then the listeners go", async () => {
    const { ctx } = fakeContext();
    ctx.state = "suspended";
    let resumed = 0;
    ctx.resume = async () => {
      resumed += 1;
      ctx.state = "running";
    };
    const target = new EventTarget();
    new CallTones(() => ctx).primeToneAudio(target);
    target.dispatchEvent(new Event("keydown"));
    await Promise.resolve();
    expect(resumed).toBe(1);
    // A context suspended again later is the tones' business: the listeners are gone.
    ctx.state = "suspended";
    target.dispatchEvent(new Event("pointerdown"));
    expect(resumed).toBe(1);
  });
});
