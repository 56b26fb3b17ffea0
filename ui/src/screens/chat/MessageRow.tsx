// One message of the list: author line at a run start, the attachment card, the bubble with its quote, text (links
// only for web, mail and phone addresses, as text otherwise) or tombstone, and the footer with
// the edited marker and the delivery state.
import { memo, type ReactNode } from "react";
import { useLocale, useT } from "../../app/LocaleProvider";
import { formatDate } from "../../components/dateFormat";
import { CheckIcon, SpinnerIcon } from "../../components/icons";
import { Avatar } from "../main/ChatList";
import { dayLabel } from "../main/display";
import { splitLinks } from "./links";
import { PhoneIcon } from "../call/callIcons";
import { callLengthText, type CallRow, type Divider, type DisplayState, type Message, type TimelineRow } from "./messageModel";

type T = (key: string, vars?: Record<string, string | number>) => string;

export function MessageText({ text }: { text: string }) {
  const parts = splitLinks(text);
  // Text without links goes straight into the paragraph: most messages have none, and the
  // element left out is one less to create for every row of a chat being opened.
  if (parts.length === 1 && parts[0].kind === "text") {
    return <p className="message-text" dir="auto">{parts[0].text}</p>;
  }
  return (
    <p className="message-text" dir="auto">
      {parts.map((part, i) =>
        part.kind === "link" ? (
          <a key={i} href={part.href} rel="noopener noreferrer" target="_blank">
            {part.text}
          </a>
        ) : (
          <span key={i}>{part.text}</span>
        ),
      )}
    </p>
  );
}

export function StatusIcon({ state, t, onRetry }: { state: DisplayState; t: T; onRetry?: () => void }) {
  if (state.kind === "none") {
    return null;
  }
  const eta =
    (state.kind === "spinner" || state.kind === "waiting") && state.eta
      ? t(state.etaUnit === "minutes" ? "messageStatus.retryEta.minutes" : "messageStatus.retryEta.seconds", { count: state.eta })
      : "";
  const tip = t(state.tooltipKey, { eta });
  const retry = onRetry && (
    <button type="button" className="msg-status-retry" title={t("messageStatus.retry")} onClick={onRetry}>
      ↻
    </button>
  );
  // The glyph states are one element, which carries the tip itself: the common delivered and
  // read footers cost one element less in every row a chat opening draws.
  if (state.kind === "delivered" || state.kind === "read" || state.kind === "deferred") {
    const glyph = state.kind === "deferred" ? "◷" : "✓✓";
    const look = state.kind === "deferred" ? "msg-status-pending" : "msg-status-" + state.kind;
    return (
      <span className={"msg-status-row msg-status " + look} title={tip} aria-label={tip} data-status={state.kind}>
        {glyph}
        {state.kind === "deferred" && retry}
      </span>
    );
  }
  let icon;
  switch (state.kind) {
    case "spinner":
      icon = <SpinnerIcon size={12} className="msg-status msg-status-pending spin" />;
      break;
    case "waiting":
      icon = (
        <>
          <span className="msg-status-note">{t("messageStatus.waitingForContact")}</span>
          <span className="msg-status msg-status-pending">◷</span>
        </>
      );
      break;
    case "sent":
      icon = <CheckIcon size={13} className="msg-status msg-status-sent" />;
      break;
    case "failed":
      // The label and the retry button belong to an own message that can be sent again; a
      // received message that failed shows the icon and its tip only.
      icon = (
        <>
          {onRetry && <span className="msg-status-label">{t("messageStatus.failed")}</span>}
          <span className="msg-status msg-status-failed">!</span>
        </>
      );
      break;
  }
  return (
    <span className="msg-status-row" title={tip} aria-label={tip} data-status={state.kind}>
      {icon}
      {state.kind === "failed" && retry}
    </span>
  );
}

function DayDivider({ divider }: { divider: NonNullable<Divider> }) {
  const t = useT();
  const { locale } = useLocale();
  return (
    <div className="message-day-divider" role="separator">
      {divider.kind === "full" ? formatDate(new Date(divider.at), locale, "dateTime") : dayLabel(divider.at, t, locale)}
    </div>
  );
}

// An ended call among the messages: what it was, how long it lasted when it was answered, and
// when it ended.
export const CallEventRow = memo(function CallEventRow({ row }: { row: CallRow }) {
  const t = useT();
  const { locale } = useLocale();
  const length = callLengthText(row.call);
  const ended = new Date(row.call.ended_at);
  return (
    <>
      {row.divider && <DayDivider divider={row.divider} />}
      <div className="message-system-event" role="status" data-call-id={row.call.call_id}>
        <PhoneIcon />
        <span className="message-system-event-text">{t("calls.chatEnded")}</span>
        {length && <span className="message-system-event-length">{length}</span>}
        <time className="message-system-event-time" dateTime={row.call.ended_at}>
          {formatDate(ended, locale, "clock")}
        </time>
      </div>
    </>
  );
});

type Props = {
  row: TimelineRow;
  selfChat: boolean;
  authorName: (m: Message) => string;
  // The photo at a run start (JPEG in base64), or null for the author's initial.
  authorAvatar?: (m: Message) => string | null;
  quoteAuthor: (key: string) => string;
  status: DisplayState;
  onRetry: (m: Message) => void;
  onQuoteClick: (id: string) => void;
  // The attachment card of a message that has one and is not deleted.
  renderAttachment?: (m: Message) => ReactNode;
};

export const MessageRow = memo(function MessageRow(props: Props) {
  const t = useT();
  const { locale } = useLocale();
  const { row } = props;
  const m = row.message;
  const outbound = m.direction === "outbound";
  const deleted = !!m.deleted_at;
  const edited = !!m.edited_at && !deleted;
  const classes = [
    "message-row",
    outbound ? "outbound" : "inbound",
    m.attachment && !deleted ? "has-attachment" : "",
    props.selfChat ? "self-note" : "",
    row.runStart ? "" : "continued",
    row.runEnd ? "" : "no-meta",
  ]
    .filter(Boolean)
    .join(" ");
  const time = formatDate(new Date(m.created_at), locale, "clock");
  return (
    <>
      {row.divider && <DayDivider divider={row.divider} />}
      {/* Its menu (right click, long press) is the list's: see ChatPane. */}
      <article className={classes} data-message-id={m.message_id}>
        {/* A continued row keeps the avatar's room as padding rather than an empty element. */}
        {!props.selfChat && row.runStart && (
          <div className="message-avatar">
            <Avatar name={props.authorName(m)} className="avatar-mini" jpegBase64={props.authorAvatar?.(m)} />
          </div>
        )}
        <div className="message-stack">
          {row.runStart && !props.selfChat && (
            <div className="message-author">
              <span className={"message-author-name" + (outbound ? " message-author-name--self" : "")}>{props.authorName(m)}</span>
              <span className="message-author-time">{time}</span>
            </div>
          )}
          {!deleted && !!m.attachment && props.renderAttachment?.(m)}
          {deleted ? (
            <div className="message-bubble message-bubble--tombstone">
              <span className="message-tombstone">{t("messageMenu.deletedPlaceholder")}</span>
            </div>
          ) : (
            (m.quote || m.text) && (
              <div className="message-bubble">
                {m.quote && (
                  <button type="button" className="message-quote-block" onClick={() => props.onQuoteClick(m.quote!.message_id)}>
                    <span className="message-quote-author">{props.quoteAuthor(m.quote.author_public_key)}</span>
                    <span className="message-quote-text" dir="auto">{m.quote.excerpt}</span>
                  </button>
                )}
                {m.text && <MessageText text={m.text} />}
              </div>
            )
          )}
          {/* The delivery state closes a run; an edited message carries its marker wherever it
              stands in a run, in the chat with oneself too. */}
          {((row.runEnd && !props.selfChat) || edited) && (
            <div className="message-meta">
              {edited && <span className="message-edited-marker">{t("messageMenu.editedMarker")}</span>}
              {row.runEnd && !props.selfChat && <StatusIcon state={props.status} t={t} onRetry={outbound ? () => props.onRetry(m) : undefined} />}
            </div>
          )}
        </div>
      </article>
    </>
  );
});
