// The full-window media viewer: an image at once, a video first as its poster with a play
// badge and, once clicked, as a player. Escape, the close button and a click beside the media
// close it.
import { useEffect, useState } from "react";
import { useT } from "../../app/LocaleProvider";
import { useUiPrefs } from "../../app/UiPrefsProvider";
import { sizeText } from "./attachmentModel";
import type { ViewerRequest } from "./AttachmentCard";

export function MediaViewer(props: { request: ViewerRequest; onClose: () => void }) {
  const t = useT();
  const { prefs } = useUiPrefs();
  const { attachment: a, address, poster } = props.request;
  const isVideo = a.media_kind === "video";
  const [playing, setPlaying] = useState(!isVideo);
  const onClose = props.onClose;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  let content;
  if (!isVideo) {
    content = <img className="media-viewer-media" src={address} alt={a.file_name} />;
  } else if (!playing) {
    content = (
      <button type="button" className="media-viewer-video-poster" onClick={() => setPlaying(true)}>
        {poster ? (
          <img src={poster} alt={a.file_name} />
        ) : (
          <span className="media-viewer-video-fallback">
            <span aria-hidden="true">🎬</span>
            <span className="attachment-fallback-caption">
              <span>{a.file_name}</span>
              <span>{sizeText(a.size_bytes)}</span>
            </span>
          </span>
        )}
        <span className="media-viewer-play-badge" aria-hidden="true">
          ▶
        </span>
      </button>
    );
  } else {
    content = <video className="media-viewer-media" src={address} controls autoPlay playsInline muted={prefs.videoAutoplayMuted} />;
  }

  return (
    <div className="media-viewer-backdrop" role="dialog" aria-modal="true" aria-label={a.file_name} onClick={onClose}>
      <div className="media-viewer" onClick={(e) => e.stopPropagation()}>
        <button type="button" className="media-viewer-close" aria-label={t("common.close")} onClick={onClose}>
          ×
        </button>
        {content}
      </div>
    </div>
  );
}
