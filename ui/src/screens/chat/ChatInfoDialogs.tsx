// The dialogs of the chat header menu that show what is known: the contact's profile with the
// choice of file kinds accepted from it, and the chat's statistics with its files page by page.
import { type ReactNode, useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { logFailure } from "../../app/failures";
import { useLocale, useT } from "../../app/LocaleProvider";
import { formatDate } from "../../components/dateFormat";
import { useEscapeToClose } from "../../components/escapeToClose";
import { Avatar } from "../main/ChatList";
import { type ContactData, fullDateTime } from "../main/display";
import { sizeText } from "./attachmentModel";
import { FILE_KINDS, type FileKind, type ProfileExtensions, profileFields, STATS_PAGE_SIZE, statsPageCount, toggleDeniedKind } from "./chatInfoModel";
import { safeLinkHref } from "./links";

// A dialog over its backdrop: a press on the backdrop, the close button or Escape closes it. It
// takes the focus when it opens, so that the keyboard works in it at once.
function Modal(props: { className: string; labelledBy: string; onClose: () => void; children: ReactNode }) {
  const t = useT();
  const close = useRef<HTMLButtonElement>(null);
  useEscapeToClose(props.onClose);
  useEffect(() => close.current?.focus(), []);
  return (
    <div className="modal-backdrop" onClick={props.onClose}>
      <div
        className={"modal " + props.className}
        role="dialog"
        aria-modal="true"
        aria-labelledby={props.labelledBy}
        onClick={(e) => e.stopPropagation()}
      >
        <button type="button" ref={close} className="modal-close" aria-label={t("common.close")} onClick={props.onClose}>
          ×
        </button>
        {props.children}
      </div>
    </div>
  );
}

export function ContactProfileDialog(props: { contact: ContactData; onClose: () => void }) {
  const t = useT();
  const { contact } = props;
  const [denied, setDenied] = useState<string[] | null>(null);
  const [saving, setSaving] = useState(false);
  // The file kinds could not be read (the switches stay off and disabled rather than claim
  // that every kind is allowed) or the change was not saved.
  const [kindsFailed, setKindsFailed] = useState(false);
  useEffect(() => {
    let live = true;
    setKindsFailed(false);
    api
      .getContactAttachmentDeniedKinds<string[]>(contact.local_id)
      .then((kinds) => live && setDenied(Array.isArray(kinds) ? kinds : []))
      .catch((e) => {
        logFailure("get_contact_attachment_denied_kinds", e);
        if (live) {
          setDenied(null);
          setKindsFailed(true);
        }
      });
    return () => {
      live = false;
    };
  }, [contact.local_id]);

  const toggle = async (kind: FileKind, allowed: boolean) => {
    if (saving || denied === null) {
      return;
    }
    const before = denied;
    const next = toggleDeniedKind(before, kind, allowed);
    setDenied(next);
    setSaving(true);
    setKindsFailed(false);
    try {
      await api.setContactAttachmentDeniedKinds(contact.local_id, next);
    } catch (e) {
      logFailure("set_contact_attachment_denied_kinds", e);
      setDenied(before);
      setKindsFailed(true);
    } finally {
      setSaving(false);
    }
  };

  const ext = (contact as { peer_profile_extensions?: ProfileExtensions | null }).peer_profile_extensions;
  const fields = profileFields(ext, safeLinkHref);
  const name = contact.display_name ?? "";
  return (
    <Modal className="contact-profile-dialog" labelledBy="contact-profile-title" onClose={props.onClose}>
      <div className="contact-profile-header">
        <Avatar name={name} className="avatar contact-profile-avatar" jpegBase64={(contact as { peer_avatar_jpeg_base64?: string | null }).peer_avatar_jpeg_base64} />
        <h3 id="contact-profile-title">{name}</h3>
        <code className="contact-profile-id">{contact.fingerprint ?? ""}</code>
      </div>
      <section className="contact-profile-info">
        <h4>{t("contactProfile.information")}</h4>
        {fields.length === 0 ? (
          <p className="hint">{t("contactProfile.noInformation")}</p>
        ) : (
          <div className="contact-profile-fields">
            {fields.map((f, i) => {
              if (f.kind === "about") {
                return <p key={i}>{f.text}</p>;
              }
              if (f.kind === "status" || f.kind === "mood") {
                return (
                  <p key={i}>
                    <span className="hint">{t("profile.card." + f.kind)}</span> {f.text}
                  </p>
                );
              }
              // Peer addresses are links only when they may be opened; others stay text.
              return "href" in f && f.href ? (
                <a key={i} href={f.href} target="_blank" rel="noopener noreferrer">
                  {f.text}
                </a>
              ) : (
                <span key={i}>{f.text}</span>
              );
            })}
          </div>
        )}
      </section>
      <section className="contact-profile-info">
        <h4>{t("contactProfile.incomingFiles")}</h4>
        <p className="hint">{t("contactProfile.incomingFilesHint")}</p>
        <div className="contact-attachment-kinds">
          {FILE_KINDS.map((kind) => (
            <label key={kind} className="checkbox-row checkbox-row--plain">
              <input
                type="checkbox"
                data-kind={kind}
                checked={denied !== null && !denied.includes(kind)}
                disabled={denied === null || saving}
                onChange={(e) => void toggle(kind, e.target.checked)}
              />
              {t("contactProfile.fileKind." + kind)}
            </label>
          ))}
        </div>
        {kindsFailed && (
          <p className="error inline" role="alert">
            {t("common.actionFailed")}
          </p>
        )}
      </section>
    </Modal>
  );
}

type StatsFile = { attachment_id: string; file_name: string; mime_type: string; size_bytes: number; local_bytes: number; created_at: string | null };
type Stats = { created_at: string | null; message_count: number; file_count: number; storage_bytes: number; files_total: number; files: StatsFile[] };

// The clock time of a file, or "" for a missing or unreadable time rather than "Invalid Date".
function clockTime(iso: string | null | undefined, locale: string): string {
  const at = iso ? new Date(iso) : null;
  return at && !Number.isNaN(at.getTime()) ? formatDate(at, locale, "clock") : "";
}

export function ChatStatisticsDialog(props: { chatId: string; onClose: () => void }) {
  const t = useT();
  const { locale } = useLocale();
  const [stats, setStats] = useState<Stats | null>(null);
  const [search, setSearch] = useState("");
  const [page, setPage] = useState(0);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const latest = useRef(0);

  useEffect(() => {
    const timer = window.setTimeout(() => {
      const request = ++latest.current;
      setLoading(true);
      setFailed(false);
      const query = search.trim();
      api
        .getChatStatistics<Stats>(props.chatId, query ? query : null, page, STATS_PAGE_SIZE)
        .then((answer) => request === latest.current && setStats(answer))
        .catch((e) => {
          logFailure("get_chat_statistics", e);
          if (request === latest.current) {
            setFailed(true);
          }
        })
        .finally(() => request === latest.current && setLoading(false));
    }, 180);
    return () => window.clearTimeout(timer);
  }, [props.chatId, page, search]);

  const pages = statsPageCount(stats?.files_total ?? 0);
  const files = stats?.files ?? [];
  return (
    <Modal className="chat-stats-dialog" labelledBy="chat-stats-title" onClose={props.onClose}>
      <h3 id="chat-stats-title">{t("chatStats.title")}</h3>
      {failed && <p className="error inline">{t("chatStats.failed")}</p>}
      {stats && (
        <dl className="chat-stats-summary">
          <dt>{t("chatStats.createdAt")}</dt>
          <dd>{fullDateTime(stats.created_at, locale)}</dd>
          <dt>{t("chatStats.messages")}</dt>
          <dd>{stats.message_count}</dd>
          <dt>{t("chatStats.files")}</dt>
          <dd>{stats.file_count}</dd>
          <dt>{t("chatStats.storage")}</dt>
          <dd>{sizeText(stats.storage_bytes)}</dd>
        </dl>
      )}
      <input
        className="chat-stats-search"
        placeholder={t("chatStats.searchFiles")}
        autoCapitalize="off"
        autoCorrect="off"
        spellCheck={false}
        value={search}
        onChange={(e) => {
          setSearch(e.target.value);
          setPage(0);
        }}
      />
      <div className="chat-stats-files">
        {loading ? (
          <p className="hint">{t("common.loading")}</p>
        ) : files.length === 0 ? (
          <p className="hint">{t("chatStats.noFiles")}</p>
        ) : (
          files.map((f) => (
            <div key={f.attachment_id} className="chat-stats-file">
              <span aria-hidden="true">📄</span>
              <span className="chat-stats-file-name">{f.file_name}</span>
              <span className="hint">
                {sizeText(f.local_bytes)} / {sizeText(f.size_bytes)} · {f.mime_type}
              </span>
              <span className="hint">{clockTime(f.created_at, locale)}</span>
            </div>
          ))
        )}
      </div>
      <div className="chat-stats-pagination">
        <button type="button" disabled={page === 0 || loading} onClick={() => setPage((p) => Math.max(0, p - 1))}>
          {t("common.back")}
        </button>
        <span>{t("chatStats.page", { page: page + 1, total: pages })}</span>
        <button type="button" disabled={page >= pages - 1 || loading} onClick={() => setPage((p) => p + 1)}>
          {t("common.next")}
        </button>
      </div>
    </Modal>
  );
}
