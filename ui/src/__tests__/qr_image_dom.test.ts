// @vitest-environment jsdom
// Reading a QR code from a chosen image file, with the image load, the canvas and the decoder
// scripted: a file that does not load says the image could not be read, a later failure shows
// its own message, and the temporary address of the file is released whatever happens.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { documentRoot, type DocumentRoot } from "./dom_harness";

const decoded = vi.hoisted(() => ({ text: null as string | null }));
vi.mock("../components/qrDecode", () => ({ decodeQr: () => decoded.text }));

import QrScanner from "../screens/contacts/QrScanner";

type Script = { loads: boolean; pixels: () => Uint8ClampedArray; text: string | null };

let page: DocumentRoot;
let host: HTMLElement;
let script: Script;
let reported: string[];
let live: Set<string>;

class FakeImage {
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  naturalWidth = 4;
  naturalHeight = 4;
  set src(_url: string) {
    queueMicrotask(() => (script.loads ? this.onload?.() : this.onerror?.()));
  }
}

beforeEach(async () => {
  reported = [];
  live = new Set();
  let next = 0;
  vi.stubGlobal("Image", FakeImage);
  URL.createObjectURL = () => {
    const url = "blob:qr-" + next++;
    live.add(url);
    return url;
  };
  URL.revokeObjectURL = (url: string) => void live.delete(url);
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(
    () => ({ drawImage: () => {}, getImageData: () => ({ data: script.pixels() }) }) as never,
  );
  page = documentRoot();
  host = page.host;
  await page.render(createElement(QrScanner, { onText: (text: string) => void reported.push(text) }));
  await act(async () => host.querySelector<HTMLButtonElement>("[data-testid=qr-tab-image]")!.click());
});
afterEach(() => {
  page.remove();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function chooseImage() {
  const input = host.querySelector<HTMLInputElement>("[data-testid=qr-file-input]")!;
  Object.defineProperty(input, "files", { value: [new File(["x"], "qr.png", { type: "image/png" })], configurable: true });
  await act(async () => void input.dispatchEvent(new Event("change", { bubbles: true })));
  // The load, then the decoding, each settle a turn later.
  await act(async () => await new Promise((done) => setTimeout(done, 0)));
}

const pixels = () => new Uint8ClampedArray(64);
const tainted = () => {
  throw new DOMException("The canvas has been tainted by cross-origin data.", "SecurityError");
};
const silent = () => {
  throw {};
};

describe("a QR code from an image file", () => {
  // [case, script, error shown, text reported]
  const cases: [string, Script, string | null, string | null][] = [
    ["a file that is no image", { loads: false, pixels, text: "halvo:never" }, "Could not read the image.", null],
    ["a failure after loading shows its message", { loads: true, pixels: tainted, text: null }, "The canvas has been tainted by cross-origin data.", null],
    ["a failure without a message", { loads: true, pixels: silent, text: null }, "Could not read the image.", null],
    ["an image without a code", { loads: true, pixels, text: null }, "No QR code found in the image.", null],
    ["an image with a code", { loads: true, pixels, text: "halvo:1:abc" }, null, "halvo:1:abc"],
  ];
  it.each(cases)("%s", async (_what, s, error, text) => {
    script = s;
    decoded.text = s.text;
    await chooseImage();
    expect(host.querySelector(".qr-scanner .error")?.textContent ?? null).toBe(error);
    expect(reported).toEqual(text === null ? [] : [text]);
    expect(live.size).toBe(0);
  });
});
