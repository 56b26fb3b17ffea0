// The three sound cues as files: 48 kHz 16-bit mono PCM of the lengths the notification sounds
// need (the ringtone about 10 s, since it loops, the invite 1.1 s, the message 0.5 s), never
// clipped, the ringtone silent at both ends so that its loop does not click; and the committed
// files are exactly what scripts/make-sounds writes.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const source = process.env.HALVO_SOURCE_DIR ?? join(__dirname, "..", "..", "..");
const assets = join(source, "ui", "src", "assets");

type Pcm = { rate: number; channels: number; bits: number; samples: Int16Array };

// The "fmt " and "data" chunks of a RIFF/WAVE file.
function readWav(bytes: Buffer): Pcm {
  expect(bytes.toString("ascii", 0, 4)).toBe("RIFF");
  expect(bytes.toString("ascii", 8, 12)).toBe("WAVE");
  let at = 12;
  let format: { rate: number; channels: number; bits: number; code: number } | null = null;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString("ascii", at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === "fmt ") {
      format = { code: bytes.readUInt16LE(body), channels: bytes.readUInt16LE(body + 2), rate: bytes.readUInt32LE(body + 4), bits: bytes.readUInt16LE(body + 14) };
    } else if (id === "data" && format) {
      expect(format.code).toBe(1);
      const copy = bytes.subarray(body, body + size);
      const samples = new Int16Array(copy.buffer.slice(copy.byteOffset, copy.byteOffset + copy.length));
      return { rate: format.rate, channels: format.channels, bits: format.bits, samples };
    }
    at = body + size + (size % 2);
  }
  throw new Error("no data chunk");
}

const peak = (s: Int16Array, from = 0, to = s.length) => {
  let top = 0;
  for (let i = from; i < to; i++) top = Math.max(top, Math.abs(s[i]));
  return top;
};

const CUES: [string, number][] = [
  ["Call1.wav", 10.0],
  ["NewInvite.wav", 1.1],
  ["NewMessage.wav", 0.5],
];

describe("the sound cues", () => {
  it.each(CUES)("%s is 48 kHz 16-bit mono, %s s long, audible and never clipped", (name, seconds) => {
    const pcm = readWav(readFileSync(join(assets, name)));
    expect([pcm.rate, pcm.channels, pcm.bits]).toEqual([48000, 1, 16]);
    expect(Math.abs(pcm.samples.length / pcm.rate - seconds)).toBeLessThan(0.01);
    const top = peak(pcm.samples);
    expect(top).toBeGreaterThan(0.3 * 32767);
    expect(top).toBeLessThan(0.95 * 32767);
  });

  it("the ringtone starts and ends in silence, so that its loop has no click", () => {
    const pcm = readWav(readFileSync(join(assets, "Call1.wav")));
    const edge = pcm.rate / 50; // 20 ms
    expect(peak(pcm.samples, 0, edge)).toBeLessThan(0.01 * 32767);
    expect(peak(pcm.samples, pcm.samples.length - edge)).toBeLessThan(0.01 * 32767);
  });

  it("the committed files are what scripts/make-sounds writes", () => {
    const out = mkdtempSync(join(tmpdir(), "halvo-sounds-"));
    try {
      const run = spawnSync("python3", [join(source, "scripts", "make-sounds"), out], { encoding: "utf8" });
      expect(run.status, run.stderr).toBe(0);
      for (const [name] of CUES) {
        expect(readFileSync(join(out, name)).equals(readFileSync(join(assets, name))), name).toBe(true);
      }
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  });
});
