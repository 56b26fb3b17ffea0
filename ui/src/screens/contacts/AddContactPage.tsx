// The add-contact page: the own invite as text and QR code, and adding a contact from a
// pasted or scanned invite with a preview of its Profile ID and the suggested name.
import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { errorText, pageErrorText } from "../../api/errors";
import { useT } from "../../app/LocaleProvider";
import { CameraIcon, ChevronUpIcon } from "../../components/icons";
import { MenuTextArea } from "../../components/MenuInput";
import { QrCode } from "../../components/QrCode";
import { copyTextToClipboard } from "../../device/clipboard";
// The decoder is loaded only when the scanner opens.
const QrScanner = lazy(() => import("./QrScanner"));

const INVITE_PREFIX = "halvo:";

type Parsed = { fingerprint: string; legacy?: boolean; suggested_display_name?: string | null };

export function InvitePanel() {
  const t = useT();
  const [invite, setInvite] = useState("");
  const [showQr, setShowQr] = useState(true);
  const [note, setNote] = useState("");
  useEffect(() => {
    let live = true;
    api
      .generateInviteWithRouting<string>()
      .catch(() => api.generateInviteString<string>())
      .then((text) => live && setInvite(text))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  return (
    <section className="invite-panel" data-testid="own-invite">
      <h3>{t("profile.qrTitle")}</h3>
      <p className="hint">{t("profile.inviteHint")}</p>
      <textarea className="invite-text" readOnly rows={3} value={invite} data-testid="own-invite-text" />
      <div className="invite-actions">
        <button
          type="button"
          disabled={!invite}
          onClick={() =>
            copyTextToClipboard(invite)
              .then(() => setNote(t("profile.inviteCopied")))
              .catch(() => setNote(t("messageMenu.copyFailed")))
          }
        >
          {t("profile.copyInvite")}
        </button>
        <button type="button" disabled={!invite} onClick={() => setShowQr((v) => !v)}>
          {t(showQr ? "profile.hideQr" : "profile.showQr")}
        </button>
        {note && <span className="hint">{note}</span>}
      </div>
      {invite && showQr && (
        <div className="invite-qr" data-testid="own-invite-qr">
          <QrCode text={invite} label={t("profile.qrTitle")} />
        </div>
      )}
    </section>
  );
}

export function AddContactPage(props: {
  showBack: boolean;
  onBack: () => void;
  onAdded: (contactId: string) => Promise<void>;
  onRefresh: () => Promise<void>;
}) {
  const t = useT();
  const [invite, setInvite] = useState("");
  const [name, setName] = useState("");
  const [suggested, setSuggested] = useState(false);
  const [parsed, setParsed] = useState<Parsed | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [scanner, setScanner] = useState(false);
  const [scanned, setScanned] = useState(false);
  const nameRef = useRef(name);
  nameRef.current = name;

  useEffect(() => {
    const text = invite.trim();
    if (!text.startsWith(INVITE_PREFIX)) {
      setParsed(null);
      return;
    }
    let live = true;
    const id = window.setTimeout(() => {
      api
        .parseInviteString<Parsed>(text)
        .then((p) => {
          if (!live) {
            return;
          }
          setParsed(p);
          if (p.suggested_display_name && !nameRef.current.trim()) {
            setName(p.suggested_display_name);
            setSuggested(true);
          }
        })
        .catch(() => live && setParsed(null));
    }, 200);
    return () => {
      live = false;
      window.clearTimeout(id);
    };
  }, [invite]);

  const add = async () => {
    setError("");
    setBusy(true);
    try {
      let contactId: string;
      try {
        const contact = await api.addContact<{ local_id: string }>(invite.trim(), name.trim(), scanned ? "qr_scan" : "pasted");
        contactId = contact.local_id;
      } catch (e) {
        setError(pageErrorText(e, t("addContact.invalidInvite")));
        return;
      }
      try {
        await props.onAdded(contactId);
      } catch (e) {
        const reason = errorText(e, "");
        setError(reason ? t("addContact.addedNoChatWithReason", { reason }) : t("addContact.addedNoChat"));
        props.onRefresh().catch(() => {});
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="add-contact-page settings-view" data-testid="add-contact-page">
      <header className="settings-header">
        <div className="settings-header-row">
          {props.showBack && (
            <button type="button" className="mobile-back-btn" aria-label={t("common.backToChatList")} onClick={props.onBack}>
              ←
            </button>
          )}
          <div className="settings-header-text">
            <h2>{t("addContact.title")}</h2>
            <p className="hint">{t("addContact.pageHint")}</p>
          </div>
        </div>
      </header>
      <div className="settings-content">
        <InvitePanel />
        <form
          className="add-contact-form"
          onSubmit={(e) => {
            e.preventDefault();
            void add();
          }}
        >
          <label className="add-contact-label">
            {t("addContact.inviteString")}
            <MenuTextArea
              rows={3}
              value={invite}
              data-testid="invite-input"
              onChange={(e) => {
                setInvite(e.target.value);
                setScanned(false);
              }}
            />
          </label>
          {parsed && (
            <p className="hint" data-testid="invite-preview">
              {t("addContact.fingerprint", { value: parsed.fingerprint }) + (parsed.legacy ? " " + t("addContact.legacyInvite") : "")}
            </p>
          )}
          <button
            type="button"
            className="ghost-toggle add-contact-qr-toggle"
            aria-expanded={scanner}
            onClick={() => setScanner((v) => !v)}
          >
            {scanner ? <ChevronUpIcon /> : <CameraIcon />} {t(scanner ? "addContact.toggleQrHide" : "addContact.toggleQrShow")}
          </button>
          {scanner && (
            <div className="add-contact-qr">
              <Suspense fallback={null}>
                <QrScanner
                onText={(text) => {
                  setInvite(text);
                  setScanned(true);
                  setError("");
                    setScanner(false);
                  }}
                />
              </Suspense>
            </div>
          )}
          <label className="add-contact-label">
            {t("addContact.displayName")}
            <input
              value={name}
              data-testid="invite-name"
              onChange={(e) => {
                setName(e.target.value);
                setSuggested(false);
              }}
            />
          </label>
          {suggested && parsed?.suggested_display_name && <p className="hint">{t("addContact.suggestedHint")}</p>}
          {error && <p className="error">{error}</p>}
          <button type="submit" className="primary add-contact-submit" disabled={busy || !invite.trim()}>
            {t(busy ? "addContact.adding" : "common.add")}
          </button>
        </form>
      </div>
    </div>
  );
}
