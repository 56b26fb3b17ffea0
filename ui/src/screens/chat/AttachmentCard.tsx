// The attachment inside a message: the decision card of an incoming file, the ended and deleted
// cards, images, videos (by their poster) and audio once complete and near the visible part of
// the list, and the generic file card with its progress and transfer controls.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { logFailed } from "../../app/failures";
import { useT } from "../../app/LocaleProvider";
import { SpinnerIcon } from "../../components/icons";
import { attachmentMediaUrl, mediaSchemeUrl } from "../../media/mediaAddress";
import { videoPoster } from "../../media/posters";
import {
  attachmentCardView,
  type MessageAttachmentView,
  sizeText,
  type TextPart,
} from "./attachmentModel";
import { uploadAttachment } from "./attachmentUpload";
import type { Message } from "./messageModel";

export type ViewerRequest = { attachment: MessageAttachmentView; address: string; poster: string | null };

export type AttachmentHandlers = {
  onReplace: (previousId: string, next: Message) => void;
  onAppend: (next: Message) => void;
  onToast: (key: string) => void;
  onOpenViewer: (request: ViewerRequest) => void;
  // Opens the message menu at the pointer; absent when the menu may not open for this message.
  onMenu?: (x: number, y: number) => void;
};

type TransferCommand = (messageId: string, transferId: string) => Promise<Message>;

function FileIcon({ video = false }: { video?: boolean }) {
  return (
    <svg className="attachment-file-icon" width="26" height="26" viewBox="0 0 24 24" aria-hidden="true">
      {video ? (
        <path d="M4 6h11v12H4zM15 10l5-3v10l-5-3z" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinejoin="round" />
      ) : (
        <path d="M6 3h8l4 4v14H6zM14 3v4h4" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinejoin="round" />
      )}
    </svg>
  );
}

// True once the card came within 600 px of the visible part of the list; it then stays true.
function useNearView(enabled: boolean, resetKey: string) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [near, setNear] = useState(false);
  useEffect(() => setNear(false), [resetKey]);
  useEffect(() => {
    if (!enabled || near) {
      return;
    }
    const el = ref.current;
    if (typeof IntersectionObserver === "undefined" || !el) {
      setNear(true);
      return;
    }
    const root = el.closest(".message-list");
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          setNear(true);
          observer.disconnect();
        }
      },
      { root, rootMargin: "600px 0px" },
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [enabled, near, resetKey]);
  return { ref, near };
}

export function AttachmentCard(props: { message: Message; attachment: MessageAttachmentView } & AttachmentHandlers) {
  const t = useT();
  const { message: m, attachment: a } = props;
  const view = attachmentCardView(m, a);
  const media = view.kind === "image" || view.kind === "video" || view.kind === "audio";
  const { ref, near } = useNearView(media, a.id);
  const [busy, setBusy] = useState(false);
  const [poster, setPoster] = useState<string | null>(null);
  const [imageLoaded, setImageLoaded] = useState(false);
  const text = (part: TextPart) => t(part.key, part.vars);
  const size = sizeText(a.size_bytes);

  useEffect(() => {
    setPoster(null);
    setImageLoaded(false);
  }, [a.id]);

  // The poster pipeline runs once the video is near; leaving or changing cancels it.
  useEffect(() => {
    if (view.kind !== "video" || !near) {
      return;
    }
    const controller = new AbortController();
    videoPoster(a.id, controller.signal)
      .then((address) => {
        if (!controller.signal.aborted) {
          setPoster(address);
        }
      })
      // The card keeps its placeholder.
      .catch(logFailed("video poster"));
    return () => controller.abort();
  }, [view.kind, near, a.id]);

  const run = async (command: TransferCommand, failureKey: string, append = false) => {
    if (busy) {
      return;
    }
    setBusy(true);
    try {
      const next = await command(m.message_id, a.transfer_id);
      if (append) {
        props.onAppend(next);
      } else {
        props.onReplace(m.message_id, next);
      }
    } catch {
      props.onToast(failureKey);
    } finally {
      setBusy(false);
    }
  };
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();
  // A message whose upload was cut off: the file chosen again goes with the same caption and
  // quote, and then takes the failed message's place.
  const sendChosenAgain = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    input.value = "";
    if (!file || busy) {
      return;
    }
    setBusy(true);
    try {
      const next = await uploadAttachment<Message>(api, m.chat_id, file, m.text || null, m.quote?.message_id ?? null, () => {});
      props.onReplace(m.message_id, next);
      api.deleteMessage(m.message_id).catch(logFailed("delete_message"));
    } catch {
      props.onToast("attachments.sendFailed");
    } finally {
      setBusy(false);
    }
  };

  if (view.kind === "awaiting") {
    return (
      <div className="message-attachment attachment-card attachment-card--awaiting" data-testid="attachment-card" data-state="awaiting">
        <FileIcon />
        <div className="attachment-card-text">
          <span className="attachment-name">{a.file_name}</span>
          <span className="attachment-meta">{[size, a.mime_type].filter(Boolean).join(" · ")}</span>
          <span className="attachment-question">{t("attachments.awaitingDecision")}</span>
          <div className="attachment-decision-actions" onClick={stop}>
            <button type="button" className="primary" disabled={busy} onClick={() => void run((id, tr) => api.acceptAttachment<Message>(id, tr), "attachments.decisionFailed")}>
              {t("attachments.accept")}
            </button>
            <button type="button" disabled={busy} onClick={() => void run((id, tr) => api.declineAttachment<Message>(id, tr), "attachments.decisionFailed")}>
              {t("attachments.decline")}
            </button>
          </div>
        </div>
      </div>
    );
  }

  if (view.kind === "ended") {
    return (
      <div className="message-attachment attachment-card attachment-card--deleted" data-testid="attachment-card" data-state="ended">
        <FileIcon />
        <div className="attachment-card-text">
          <span className="attachment-name">{a.file_name}</span>
          <span className="attachment-meta">{size + " · " + text(view.reason)}</span>
          {view.sendAgain && (
            <div className="attachment-decision-actions" onClick={stop}>
              {view.chooseFile ? (
                <label className={"button" + (busy ? " disabled" : "")} data-testid="attachment-choose-again">
                  {t("attachments.sendAgain")}
                  <input type="file" hidden disabled={busy} onChange={(e) => void sendChosenAgain(e.currentTarget)} />
                </label>
              ) : (
                <button type="button" disabled={busy} onClick={() => void run((id) => api.resendAttachmentAsNew<Message>(id), "attachments.transferActionFailed", true)}>
                  {t("attachments.sendAgain")}
                </button>
              )}
            </div>
          )}
        </div>
      </div>
    );
  }

  if (view.kind === "image") {
    const address = near ? mediaSchemeUrl(a.id) : null;
    return (
      <div className="message-attachment" ref={ref} data-testid="attachment-card" data-state="image">
        {address ? (
          <button
            type="button"
            className="message-attachment-media-button"
            onClick={() => props.onOpenViewer({ attachment: a, address, poster: null })}
          >
            {!imageLoaded && <span className="message-attachment-media-placeholder" />}
            <img
              className="message-attachment-media"
              src={address}
              alt={a.file_name}
              hidden={!imageLoaded}
              onLoad={() => setImageLoaded(true)}
            />
          </button>
        ) : (
          <span className="message-attachment-media-placeholder" />
        )}
      </div>
    );
  }

  if (view.kind === "video") {
    const address = near ? attachmentMediaUrl(a.id) : null;
    return (
      <div className="message-attachment" ref={ref} data-testid="attachment-card" data-state="video">
        <button
          type="button"
          className="message-attachment-media-button"
          disabled={!address}
          onClick={() => address && props.onOpenViewer({ attachment: a, address, poster })}
        >
          {poster ? (
            <img className="message-attachment-media" src={poster} alt={a.file_name} />
          ) : (
            <span className="message-attachment-video-fallback">
              <FileIcon video />
              <span className="attachment-fallback-caption">
                <span className="attachment-name">{a.file_name}</span>
                <span className="attachment-meta">{size}</span>
              </span>
            </span>
          )}
          <span className="message-attachment-play-badge" aria-hidden="true">
            ▶
          </span>
        </button>
      </div>
    );
  }

  if (view.kind === "audio") {
    return (
      <div className="message-attachment message-attachment--audio" ref={ref} data-testid="attachment-card" data-state="audio">
        <div className="attachment-card">
          <div className="attachment-card-text">
            <span className="attachment-name">{a.file_name}</span>
            <span className="attachment-meta">{size}</span>
            {/* Media elements of the window cannot stream from the custom scheme, so audio loads
                like video, from the media server when it runs. */}
            {near && <audio controls preload="metadata" src={attachmentMediaUrl(a.id)} onClick={stop} />}
          </div>
        </div>
      </div>
    );
  }

  const controls = view.controls;
  const body = (
    <div className="message-attachment attachment-card" data-testid="attachment-card" data-state="file">
      {view.spinning ? <SpinnerIcon size={24} className="spin" /> : <FileIcon />}
      <div className="attachment-card-text">
        <span className="attachment-name">{a.file_name}</span>
        <span className="attachment-meta">{view.status ? size + " · " + text(view.status) : size}</span>
        {view.progress !== null && (
          <div className="attachment-progress" role="progressbar" aria-label={t("attachments.progress")} aria-valuenow={view.progress} aria-valuemin={0} aria-valuemax={100}>
            <div className="attachment-progress-bar" style={{ width: view.progress + "%" }} />
          </div>
        )}
        {view.legacyHint && <span className="hint">{t("attachments.legacyPeerNoControl")}</span>}
        {controls && (
          <div className="attachment-decision-actions attachment-transfer-actions" onClick={stop} onContextMenu={stop}>
            <button
              type="button"
              className="attachment-icon-btn"
              disabled={busy}
              title={t(controls.toggle === "resume" ? "attachments.resumeTransfer" : "attachments.pauseTransfer")}
              aria-label={t(controls.toggle === "resume" ? "attachments.resumeTransfer" : "attachments.pauseTransfer")}
              onClick={() =>
                void run(
                  controls.toggle === "resume"
                    ? (id, tr) => api.resumeAttachmentTransfer<Message>(id, tr)
                    : (id, tr) => api.pauseAttachmentTransfer<Message>(id, tr),
                  "attachments.transferActionFailed",
                )
              }
            >
              {controls.toggle === "resume" ? "▶" : "❚❚"}
            </button>
            {controls.cancel && (
              <button type="button" disabled={busy} onClick={() => void run((id, tr) => api.cancelAttachmentTransfer<Message>(id, tr), "attachments.transferActionFailed")}>
                {t("attachments.cancelTransfer")}
              </button>
            )}
            {controls.request && (
              <button
                type="button"
                className="attachment-icon-btn"
                disabled={busy}
                title={t("attachments.requestFromSender")}
                aria-label={t("attachments.requestFromSender")}
                onClick={() => void run((id, tr) => api.requestAttachmentTransfer<Message>(id, tr), "attachments.transferActionFailed")}
              >
                ↻
              </button>
            )}
          </div>
        )}
      </div>
    </div>
  );
  if (!props.onMenu) {
    return body;
  }
  const onMenu = props.onMenu;
  return (
    <div
      className="attachment-card-button"
      role="button"
      tabIndex={0}
      onClick={(e) => onMenu(e.clientX, e.clientY)}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          const box = e.currentTarget.getBoundingClientRect();
          onMenu(box.left + 16, box.bottom);
        }
      }}
    >
      {body}
    </div>
  );
}
