// The add-contact page: the own invite as text and QR code, and adding a contact from a
// pasted or scanned invite with a preview of its Profile ID and the suggested name. An invite
// is checked as it is typed, pasted or scanned: a refused one says so at once and cannot be
// added, and every new invite brings its own suggested name instead of the last one's.
import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { errorText, pageErrorText } from "../../api/errors";
import { logFailed, logFailure } from "../../app/failures";
import { useT } from "../../app/LocaleProvider";
import { CameraIcon, ChevronUpIcon } from "../../components/icons";
import { MenuTextArea } from "../../components/MenuInput";
import { QrCode } from "../../components/QrCode";
import { copyTextToClipboard } from "../../device/clipboard";
// The decoder is loaded only when the scanner opens.
const QrScanner = lazy(() => import("./QrScanner"));

const INVITE_PREFIX = "halvo:";
// The pause after the last keystroke before the invite is checked.
const CHECK_DELAY_MS = 200;

type Check = "idle" | "checking" | "valid" | "invalid";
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
      .catch((e) => {
        // The invite without routing hints still lets the contact find this profile.
        logFailure("generate_invite_with_routing", e);
        return api.generateInviteString<string>();
      })
      .then((text) => live && setInvite(text))
      .catch((e) => {
        logFailure("generate_invite_string", e);
        if (live) {
          setNote(t("common.actionFailed"));
        }
      });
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
  const [check, setCheck] = useState<Check>("idle");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [scanner, setScanner] = useState(false);
  const [scanned, setScanned] = useState(false);
  // The Profile ID the name in the field belongs to (none for a name typed before any invite
  // was read), and whether the user typed it.
  const nameFor = useRef<string | null>(null);
  const typedName = useRef(false);

  // A name suggested by an invite that is gone goes with it; a typed one stays until another
  // invite is read.
  const dropSuggestedName = () => {
    if (!typedName.current) {
      setName("");
      setSuggested(false);
      nameFor.current = null;
    }
  };

  useEffect(() => {
    const text = invite.trim();
    setParsed(null);
    if (text === "") {
      setCheck("idle");
      setError("");
      dropSuggestedName();
      return;
    }
    if (!text.startsWith(INVITE_PREFIX)) {
      setCheck("invalid");
      setError(t("addContact.invalidInvite"));
      dropSuggestedName();
      return;
    }
    setCheck("checking");
    setError("");
    let live = true;
    const id = window.setTimeout(() => {
      api
        .parseInviteString<Parsed>(text)
        .then((p) => {
          if (!live) {
            return;
          }
          setParsed(p);
          setCheck("valid");
          if (nameFor.current === null && typedName.current) {
            // A name typed before the invite was read is meant for it.
            nameFor.current = p.fingerprint;
          } else if (nameFor.current !== p.fingerprint) {
            // Another person's invite: its own suggestion replaces the name of the last one.
            nameFor.current = p.fingerprint;
            typedName.current = false;
            setName(p.suggested_display_name ?? "");
            setSuggested(!!p.suggested_display_name);
          }
        })
        .catch((e) => {
          if (!live) {
            return;
          }
          setCheck("invalid");
          setError(pageErrorText(e, t("addContact.invalidInvite")));
          dropSuggestedName();
        });
    }, CHECK_DELAY_MS);
    return () => {
      live = false;
      window.clearTimeout(id);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [invite]);

  const add = async () => {
    if (check === "invalid") {
      return;
    }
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
        props.onRefresh().catch(logFailed("full refresh"));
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
                typedName.current = e.target.value.trim() !== "";
                nameFor.current = typedName.current ? (parsed?.fingerprint ?? null) : null;
              }}
            />
          </label>
          {suggested && parsed?.suggested_display_name && <p className="hint">{t("addContact.suggestedHint")}</p>}
          {error && (
            <p className="error" role="alert" data-testid="invite-error">
              {error}
            </p>
          )}
          <button
            type="submit"
            className="primary add-contact-submit"
            disabled={busy || !invite.trim() || check === "invalid"}
          >
            {t(busy ? "addContact.adding" : "common.add")}
          </button>
        </form>
      </div>
    </div>
  );
}
