// Taking a poster frame from a video in the page: a detached muted video element, a capture of
// the first decoded frame and, when that is black, of frames at 10 %, 25 % and 50 % of the
// duration; at most 12 seconds per job, after which the best capture so far is kept unverified.
import { averageLuminance, fnv1aHex, redactMediaUrl } from "./mediaAddress";
import { posterCancelled } from "./posterJobQueue";
import type { PosterAnswer } from "./posterPipeline";

export const POSTER_MAX_WIDTH = 640;
export const POSTER_JPEG_QUALITY = 0.82;
export const BLACK_LUMINANCE = 12;
export const EXTRACTION_LIMIT_MS = 12000;

export function posterLog(stage: string, fields: Record<string, unknown> = {}): void {
  console.info("halvo-media poster", stage, fields);
}

// The distinct seek points of a video of d seconds, each kept inside [0.1, d - 0.1].
export function seekTimes(duration: number): number[] {
  const d = Number.isFinite(duration) && duration > 0 ? duration : 0;
  const clamp = (t: number) => Math.min(Math.max(t, 0.1), Math.max(d - 0.1, 0.1));
  const out: number[] = [];
  for (const t of [clamp(Math.min(1, 0.1 * d)), clamp(0.25 * d), clamp(0.5 * d)]) {
    if (!out.includes(t)) {
      out.push(t);
    }
  }
  return out;
}

class Stop extends Error {
  constructor(readonly why: "cancelled" | "timeout" | "media-error") {
    super(why);
  }
}

// Waits for an element event unless `ready` already holds; ends early on cancel, timeout and,
// when asked, on a media error.
function waitFor(video: HTMLVideoElement, event: string, ready: () => boolean, stop: { check: () => void; on: (f: (e: Stop) => void) => () => void }, errors: boolean): Promise<void> {
  stop.check();
  if (ready()) {
    return Promise.resolve();
  }
  return new Promise((resolve, reject) => {
    const done = () => {
      cleanup();
      resolve();
    };
    const failed = () => {
      cleanup();
      reject(new Stop("media-error"));
    };
    const off = stop.on((e) => {
      cleanup();
      reject(e);
    });
    const cleanup = () => {
      video.removeEventListener(event, done);
      if (errors) {
        video.removeEventListener("error", failed);
      }
      off();
    };
    video.addEventListener(event, done);
    if (errors) {
      video.addEventListener("error", failed);
    }
  });
}

function decodedFrame(video: HTMLVideoElement, stop: { check: () => void; on: (f: (e: Stop) => void) => () => void }): Promise<void> {
  stop.check();
  return new Promise((resolve, reject) => {
    let settled = false;
    const off = stop.on((e) => {
      settled = true;
      reject(e);
    });
    const done = () => {
      if (!settled) {
        settled = true;
        off();
        resolve();
      }
    };
    // The frame callback fires only for frames that are presented, which a detached paused
    // element never does; an animation frame (its data is already current by now) ends the
    // wait as well, whichever comes first.
    const v = video as HTMLVideoElement & { requestVideoFrameCallback?: (cb: () => void) => number };
    if (typeof v.requestVideoFrameCallback === "function") {
      v.requestVideoFrameCallback(done);
    }
    requestAnimationFrame(done);
  });
}

type Capture = { dataUrl: string; black: boolean } | null;

function capture(video: HTMLVideoElement, tag: string): Capture {
  if (!video.videoWidth || !video.videoHeight) {
    posterLog("zero-dimensions", { attachment: tag });
    return null;
  }
  try {
    const scale = Math.min(1, POSTER_MAX_WIDTH / video.videoWidth);
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(video.videoWidth * scale));
    canvas.height = Math.max(1, Math.round(video.videoHeight * scale));
    const context = canvas.getContext("2d");
    if (!context) {
      throw new Error("no 2d context");
    }
    context.drawImage(video, 0, 0, canvas.width, canvas.height);
    const luminance = averageLuminance(context.getImageData(0, 0, canvas.width, canvas.height).data);
    return { dataUrl: canvas.toDataURL("image/jpeg", POSTER_JPEG_QUALITY), black: luminance < BLACK_LUMINANCE };
  } catch (e) {
    posterLog("canvas-exception", { attachment: tag, error: String(e) });
    return null;
  }
}

export async function extractPosterFrame(id: string, address: string, signal: AbortSignal): Promise<PosterAnswer> {
  const tag = fnv1aHex(id);
  const video = document.createElement("video");
  video.muted = true;
  video.playsInline = true;
  video.preload = "auto";
  // The frame is read back from a canvas, which a video of another origin (the media server, in
  // the GTK window) would taint; loaded in CORS mode it does not, as the server names our origin.
  video.crossOrigin = "anonymous";
  const listeners = new Set<(e: Stop) => void>();
  let stopped: Stop | null = null;
  const halt = (e: Stop) => {
    if (!stopped) {
      stopped = e;
      for (const f of [...listeners]) {
        f(e);
      }
    }
  };
  const stop = {
    check: () => {
      if (stopped) {
        throw stopped;
      }
    },
    on: (f: (e: Stop) => void) => {
      listeners.add(f);
      return () => listeners.delete(f);
    },
  };
  const onAbort = () => halt(new Stop("cancelled"));
  signal.addEventListener("abort", onAbort, { once: true });
  const timer = window.setTimeout(() => halt(new Stop("timeout")), EXTRACTION_LIMIT_MS);
  let fallback: string | null = null;
  try {
    if (signal.aborted) {
      throw new Stop("cancelled");
    }
    posterLog("load-start", { attachment: tag, address: redactMediaUrl(address) });
    video.src = address;
    await waitFor(video, "loadedmetadata", () => video.readyState >= 1, stop, true);
    posterLog("loadedmetadata", { attachment: tag });
    await waitFor(video, "loadeddata", () => video.readyState >= 2, stop, true);
    posterLog("loadeddata", { attachment: tag });
    await decodedFrame(video, stop);
    posterLog("decoded-frame", { attachment: tag });
    const first = capture(video, tag);
    if (first && !first.black) {
      return { poster: first.dataUrl, verified: true };
    }
    fallback = first?.dataUrl ?? null;
    const duration = Number.isFinite(video.duration) ? video.duration : 0;
    if (duration <= 0) {
      return { poster: fallback, verified: false };
    }
    for (const at of seekTimes(duration)) {
      posterLog("seeking", { attachment: tag, at });
      video.currentTime = at;
      await waitFor(video, "seeked", () => !video.seeking, stop, true);
      posterLog("seeked", { attachment: tag, at });
      await decodedFrame(video, stop);
      const frame = capture(video, tag);
      if (frame && !frame.black) {
        return { poster: frame.dataUrl, verified: true };
      }
      fallback = frame?.dataUrl ?? fallback;
    }
    return { poster: fallback, verified: true };
  } catch (e) {
    if (e instanceof Stop && e.why === "cancelled") {
      throw posterCancelled();
    }
    posterLog(e instanceof Stop ? e.why : "media-error", { attachment: tag });
    return { poster: fallback, verified: false };
  } finally {
    window.clearTimeout(timer);
    signal.removeEventListener("abort", onAbort);
    video.pause();
    video.removeAttribute("src");
    video.load();
    posterLog("released", { attachment: tag });
  }
}

// A stored poster is black when its mean luminance, drawn into at most 64 x 64, is below 12;
// one that fails to load counts as black.
export function storedPosterIsBlack(dataUrl: string): Promise<boolean> {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => {
      try {
        const scale = Math.min(1, 64 / Math.max(image.naturalWidth, image.naturalHeight, 1));
        const canvas = document.createElement("canvas");
        canvas.width = Math.max(1, Math.round(image.naturalWidth * scale));
        canvas.height = Math.max(1, Math.round(image.naturalHeight * scale));
        const context = canvas.getContext("2d");
        if (!context) {
          resolve(true);
          return;
        }
        context.drawImage(image, 0, 0, canvas.width, canvas.height);
        resolve(averageLuminance(context.getImageData(0, 0, canvas.width, canvas.height).data) < BLACK_LUMINANCE);
      } catch {
        resolve(true);
      }
    };
    image.onerror = () => resolve(true);
    image.src = dataUrl;
  });
}
