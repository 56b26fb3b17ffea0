import { afterEach, describe, expect, it } from "vitest";
import {
  attachmentMediaUrl,
  attachmentPosterUrl,
  averageLuminance,
  fnv1aHex,
  mediaServerInfo,
  redactMediaUrl,
  setMediaServerInfo,
} from "../media/mediaAddress";

const BASE = "halvo-media://localhost/attachment";

afterEach(() => setMediaServerInfo(null));

describe("media addresses", () => {
  it.each([
    ["with the media server", { port: 4321, token: "x" }, "a b", "http://127.0.0.1:4321/attachment/a%20b?t=x", "http://127.0.0.1:4321/attachment/a%20b?t=x&purpose=poster"],
    ["without it, the scheme", null, "a/b?c", BASE + "/a%2Fb%3Fc", BASE + "/a%2Fb%3Fc?purpose=poster"],
    ["a token that needs encoding", { port: 80, token: "a&b=c" }, "id", "http://127.0.0.1:80/attachment/id?t=a%26b%3Dc", "http://127.0.0.1:80/attachment/id?t=a%26b%3Dc&purpose=poster"],
  ])("%s", (_, info, id, media, poster) => {
    setMediaServerInfo(info);
    expect(attachmentMediaUrl(id, BASE)).toBe(media);
    expect(attachmentPosterUrl(id, BASE)).toBe(poster);
  });

  it.each([
    [{ port: 0, token: "x" }],
    [{ port: 1.5, token: "x" }],
    [{ port: 4321 }],
    [undefined],
  ])("takes no server info from %j", (info) => {
    setMediaServerInfo(info as never);
    expect(mediaServerInfo()).toBeNull();
    expect(attachmentMediaUrl("id", BASE)).toBe(BASE + "/id");
  });

  it.each([
    ["http://127.0.0.1:4321/attachment/secret-id?t=token", "http://127.0.0.1:4321/attachment/<id>"],
    ["halvo-media://localhost/attachment/secret-id", "halvo-media://localhost/attachment/<id>"],
    ["halvo-media:attachment/secret-id", "halvo-media://<native>/attachment/<id>"],
    ["not a url", "halvo-media:<unparsed>"],
  ])("redacts %s", (address, expected) => {
    const redacted = redactMediaUrl(address);
    expect(redacted).toBe(expected);
    expect(redacted).not.toContain("secret");
    expect(redacted).not.toContain("token");
  });
});

describe("fnv1aHex", () => {
  it.each([
    ["", "811c9dc5"],
    ["a", "e40c292c"],
    ["foobar", "bf9cf968"],
    // One UTF-16 code unit per step, not UTF-8 bytes.
    ["\u00e9", fnv1aOracle([0xe9])],
    ["\u{1F600}", fnv1aOracle([0xd83d, 0xde00])],
  ])("of %j is %s", (text, hex) => {
    expect(fnv1aHex(text)).toBe(hex);
    expect(fnv1aHex(text)).toMatch(/^[0-9a-f]{8}$/);
  });
});

// A BigInt model of the hash, independent of the 32-bit arithmetic of the code.
function fnv1aOracle(units: number[]): string {
  let h = 2166136261n;
  for (const u of units) {
    h ^= BigInt(u);
    h = (h * 16777619n) % 2n ** 32n;
  }
  return h.toString(16).padStart(8, "0");
}

describe("averageLuminance", () => {
  const white = [255, 255, 255, 255];
  const red = [255, 0, 0, 255];
  it.each([
    ["one white pixel", white, 16, 255],
    ["an empty array", [], 16, 0],
    ["a pure red pixel", red, 1, 0.2126 * 255],
    // Step 2 samples pixels 0 and 2 (white, black), never pixel 1 (red).
    ["every second pixel", [...white, ...red, 0, 0, 0, 255], 2, 127.5],
    ["a step below one counts as one", [...white, 0, 0, 0, 255], 0.3, 127.5],
    ["a trailing partial pixel is not sampled", [...white, 255, 255], 1, 255],
  ])("%s", (_, data, step, expected) => {
    expect(averageLuminance(data, step)).toBeCloseTo(expected, 6);
  });
});
