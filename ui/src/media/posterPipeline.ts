// The poster of a video card: the cached image, else the stored poster (shown at once when it
// carries the verified marker, checked for blackness when not), else a frame taken from the
// video by the shared job queue and stored for the next view.
import { fnv1aHex } from "./mediaAddress";
import { isPosterCancelled } from "./posterJobQueue";

// Base64 of the bytes 0x76 0x32 0x00: a stored poster that starts with it was found not black.
export const VERIFIED_POSTER_PREFIX = "djIA";

export type PosterAnswer = { poster: string | null; verified: boolean };

export type PosterDeps = {
  cacheGet: (id: string) => string | null;
  cachePut: (id: string, address: string) => void;
  getStored: (id: string) => Promise<string | null>;
  store: (id: string, posterB64: string) => Promise<unknown>;
  isBlack: (dataUrl: string) => Promise<boolean>;
  extract: (id: string, signal: AbortSignal) => Promise<PosterAnswer>;
  log?: (stage: string, fields: Record<string, unknown>) => void;
};

const JPEG_PREFIX = "data:image/jpeg;base64,";

export function jpegBase64(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  return comma >= 0 ? dataUrl.slice(comma + 1) : dataUrl;
}

// Poster failures show nothing: they are logged and the card keeps what it has.
function persist(deps: PosterDeps, id: string, b64: string, verified: boolean): void {
  const tag = fnv1aHex(id);
  deps
    .store(id, (verified ? VERIFIED_POSTER_PREFIX : "") + b64)
    .then(() => deps.log?.(verified ? "persisted-marker" : "persisted", { attachment: tag }))
    .catch((e) => deps.log?.("persistence-error", { attachment: tag, error: String(e) }));
}

export async function runPosterPipeline(id: string, signal: AbortSignal, deps: PosterDeps): Promise<string | null> {
  const cached = deps.cacheGet(id);
  if (cached) {
    return cached;
  }
  let fallback: string | null = null;
  let stored: string | null = null;
  try {
    stored = await deps.getStored(id);
  } catch (e) {
    deps.log?.("pipeline-error", { attachment: fnv1aHex(id), error: String(e) });
  }
  if (signal.aborted) {
    return null;
  }
  if (stored && stored.startsWith(VERIFIED_POSTER_PREFIX)) {
    const address = JPEG_PREFIX + stored.slice(VERIFIED_POSTER_PREFIX.length);
    deps.cachePut(id, address);
    return address;
  }
  if (stored) {
    const address = JPEG_PREFIX + stored;
    const black = await deps.isBlack(address);
    if (signal.aborted) {
      return null;
    }
    if (!black) {
      deps.cachePut(id, address);
      persist(deps, id, stored, true);
      return address;
    }
    fallback = address;
  }
  let answer: PosterAnswer;
  try {
    answer = await deps.extract(id, signal);
  } catch (e) {
    if (isPosterCancelled(e) || signal.aborted) {
      return null;
    }
    deps.log?.("pipeline-error", { attachment: fnv1aHex(id), error: String(e) });
    answer = { poster: null, verified: false };
  }
  const shown = answer.poster ?? fallback;
  if (shown) {
    deps.cachePut(id, shown);
  }
  if (answer.poster) {
    persist(deps, id, jpegBase64(answer.poster), answer.verified);
  }
  return shown;
}
