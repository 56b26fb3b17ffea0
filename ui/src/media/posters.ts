// The page's poster service for the attachment cards: one job queue with two running jobs,
// the page-wide cache, and the backend's stored posters.
import { api } from "../api/commands";
import { attachmentPosterUrl, schemeAttachmentBase, withPosterPurpose, mediaSchemeUrl } from "./mediaAddress";
import { posterCacheGet, posterCachePut } from "./posterCache";
import { extractPosterFrame, posterLog, storedPosterIsBlack } from "./posterFrames";
import { PosterJobQueue } from "./posterJobQueue";
import { type PosterAnswer, runPosterPipeline } from "./posterPipeline";

let queue: PosterJobQueue<PosterAnswer> | null = null;

function pageQueue(): PosterJobQueue<PosterAnswer> {
  if (!queue) {
    queue = new PosterJobQueue<PosterAnswer>(2, (stats) => console.debug("halvo-media poster queue", stats));
  }
  return queue;
}

// The address a frame is read from. A canvas that drew a video of another origin cannot be
// read back, so where the scheme is served on the page's own origin (the loopback back end)
// the frame comes from there; elsewhere from the media server's poster address.
export function posterFrameSource(id: string): string {
  const base = schemeAttachmentBase();
  if (base.startsWith(window.location.origin + "/")) {
    return withPosterPurpose(mediaSchemeUrl(id, base));
  }
  return attachmentPosterUrl(id);
}

export function videoPoster(id: string, signal: AbortSignal): Promise<string | null> {
  return runPosterPipeline(id, signal, {
    cacheGet: posterCacheGet,
    cachePut: posterCachePut,
    getStored: async (attachmentId) => {
      const value = await api.getAttachmentPoster<string | null>(attachmentId);
      return typeof value === "string" && value !== "" ? value : null;
    },
    store: (attachmentId, b64) => api.setAttachmentPoster(attachmentId, b64),
    isBlack: storedPosterIsBlack,
    extract: (attachmentId, jobSignal) =>
      pageQueue().enqueue(attachmentId, (taskSignal) => extractPosterFrame(attachmentId, posterFrameSource(attachmentId), taskSignal), jobSignal),
    log: posterLog,
  });
}
