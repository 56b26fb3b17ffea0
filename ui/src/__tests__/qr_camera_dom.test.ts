// @vitest-environment jsdom
// The QR scanner's camera under starts and stops that overtake each other: the camera and the
// preview answer only when the test releases them, and animation frames run only when the test
// runs them. Whatever the order, every camera track handed out ends stopped once the user stops
// or the scanner goes away, no frame loop is left running, and an overtaken start neither runs
// nor shows its failure.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { documentRoot, type DocumentRoot } from "./dom_harness";

vi.mock("../components/qrDecode", () => ({ decodeQr: () => null }));

import QrScanner from "../screens/contacts/QrScanner";

type Held<T> = { resolve: (value: T) => void; reject: (error: unknown) => void };
type Track = { stopped: boolean; stop: () => void };

let page: DocumentRoot;
let host: HTMLElement;
// The camera requests and the preview's play() calls, in the order they were made.
let cameraAsks: Held<MediaStream>[];
let plays: Held<void>[];
let tracks: Track[];
// Animation frames requested and not yet run or cancelled.
let frames: Map<number, FrameRequestCallback>;

function held<T>(list: Held<T>[]): Promise<T> {
  return new Promise<T>((resolve, reject) => list.push({ resolve, reject }));
}

function cameraStream(): MediaStream {
  const track: Track = {
    stopped: false,
    stop() {
      this.stopped = true;
    },
  };
  tracks.push(track);
  return { getTracks: () => [track] } as unknown as MediaStream;
}

beforeEach(async () => {
  cameraAsks = [];
  plays = [];
  tracks = [];
  frames = new Map();
  let nextFrame = 1;
  Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia: () => held(cameraAsks) }, configurable: true });
  vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(() => held(plays));
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
    frames.set(nextFrame, callback);
    return nextFrame++;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => void frames.delete(id));
  page = documentRoot();
  host = page.host;
  await page.render(createElement(QrScanner, { onText: () => {} }));
});
afterEach(() => {
  page.remove();
  delete (navigator as { mediaDevices?: unknown }).mediaDevices;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const button = (label: string) => [...host.querySelectorAll<HTMLButtonElement>(".qr-buttons button")].find((b) => b.textContent === label);
const settle = (run: () => void) => act(async () => run());

// One step of a case: a user action, an answer the test releases, or a check of the running
// scanner in between.
type Step =
  | "start"
  | "stop"
  | "hide"
  | "fileTab"
  | "frame"
  | "running"
  | ["grant" | "deny" | "play" | "interrupt", number];

async function run(step: Step) {
  if (step === "start") {
    // A click on Start whether or not a start is already under way.
    await settle(() => button("Start camera")!.click());
  } else if (step === "stop") {
    await settle(() => button("Stop camera")!.click());
  } else if (step === "hide") {
    // The add-contact page hides the scanner, which unmounts it.
    await page.render(createElement("p"));
  } else if (step === "fileTab") {
    await settle(() => host.querySelector<HTMLButtonElement>("[data-testid=qr-tab-image]")!.click());
  } else if (step === "frame") {
    const due = [...frames.values()];
    frames.clear();
    await settle(() => due.forEach((callback) => callback(0)));
  } else if (step === "running") {
    expect(button("Stop camera"), "Stop is offered").toBeDefined();
    expect(host.querySelector(".qr-scanner .error")).toBeNull();
    expect(tracks.filter((t) => !t.stopped).length, "live tracks").toBe(1);
    expect(frames.size, "frame loops").toBe(1);
  } else {
    const [what, index] = step;
    if (what === "grant") {
      await settle(() => cameraAsks[index].resolve(cameraStream()));
    } else if (what === "deny") {
      await settle(() => cameraAsks[index].reject(new DOMException("Permission denied", "NotAllowedError")));
    } else if (what === "play") {
      await settle(() => plays[index].resolve());
    } else {
      await settle(() => plays[index].reject(new DOMException("The play() request was interrupted by a new load request.", "AbortError")));
    }
  }
}

describe("the camera under overlapping starts and stops", () => {
  const cases: [string, Step[]][] = [
    ["one start, then Stop", ["start", ["grant", 0], ["play", 0], "running", "frame", "running", "stop"]],
    ["a second start while the first waits for the camera, then Stop", ["start", "start", ["grant", 0], ["grant", 1], ["play", 0], "running", "stop"]],
    ["the camera answers the two starts in the opposite order", ["start", "start", ["grant", 1], ["play", 0], ["grant", 0], "running", "stop"]],
    [
      "a second start while the first preview starts playing",
      ["start", ["grant", 0], "start", ["grant", 1], ["play", 0], ["play", 1], "running", "frame", "running", "stop"],
    ],
    ["the first preview's play is interrupted by the second start", ["start", ["grant", 0], "start", ["interrupt", 0], ["grant", 1], ["play", 1], "running", "stop"]],
    ["the first start is refused after a second start", ["start", "start", ["deny", 0], ["grant", 1], ["play", 0], "running", "stop"]],
    ["hidden while waiting for the camera", ["start", "hide", ["grant", 0]]],
    ["hidden while the preview starts playing", ["start", ["grant", 0], "hide", ["play", 0]]],
    ["hidden while running", ["start", ["grant", 0], ["play", 0], "frame", "hide", "frame"]],
    ["the file tab chosen while waiting for the camera", ["start", "fileTab", ["grant", 0]]],
    ["the file tab chosen while the preview starts playing, which then gives up", ["start", ["grant", 0], "fileTab", ["interrupt", 0]]],
    ["a start after Stop", ["start", ["grant", 0], ["play", 0], "stop", "start", ["grant", 1], ["play", 1], "running", "stop"]],
  ];
  it.each(cases)("%s", async (_what, steps) => {
    for (const step of steps) {
      await run(step);
    }
    expect(tracks.length, "tracks handed out").toBeGreaterThan(0);
    expect(tracks.filter((t) => !t.stopped).length, "tracks left live").toBe(0);
    expect(frames.size, "frames still requested").toBe(0);
    // Nothing the overtaken starts did afterwards shows up on a scanner still in view.
    if (host.querySelector(".qr-camera-panel")) {
      expect(button("Start camera")).toBeDefined();
    }
    expect(host.querySelector(".qr-scanner .error")).toBeNull();
  });

  it("still tells a refused camera of the one current start", async () => {
    for (const step of ["start", ["deny", 0]] as Step[]) {
      await run(step);
    }
    expect(host.querySelector(".qr-scanner .error")?.textContent).toBe("Camera permission was denied.");
    expect(button("Start camera")).toBeDefined();
  });
});
