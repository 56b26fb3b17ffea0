// The own profile view: the display name with its in-place editor, the Profile ID (copied on a
// click), and the invite (copied, or shown as a full-window QR code). The invite is generated
// afresh each time; when that fails the stored invite text is used.
import { useEffect, useId, useRef, useState } from "react";
import { api } from "../../api/commands";
import { logFailed, logFailure } from "../../app/failures";
import { useT } from "../../app/LocaleProvider";
import type { MyProfile } from "../../app/types";
import { copyTextToClipboard } from "../../device/clipboard";
import { Avatar } from "../main/ChatList";
import { hasFeature } from "./backendFeatures";
import { ProfileCardEditor } from "./ProfileCardEditor";
import { ProfilePhotoEditor } from "./ProfilePhotoEditor";
import { QrFullscreenView } from "./QrFullscreenView";
import { type FrameNav, SettingsHeader, Toast, useToast } from "./SettingsFrame";

export const NAME_MAX = 80;

const noAutofix = { autoCapitalize: "off", autoCorrect: "off", spellCheck: false } as const;

type Props = FrameNav & { profile: MyProfile; onRefreshProfile: () => Promise<void> };

function PencilIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M4 20h4L19 9l-4-4L4 16z" />
    </svg>
  );
}

async function freshInvite(stored: string): Promise<string> {
  try {
    const made = await api.generateInviteString<string>();
    return typeof made === "string" && made ? made : stored;
  } catch (e) {
    // The stored invite still names this profile; only its routing hints may be older.
    logFailure("generate_invite_string", e);
    return stored;
  }
}

export function ProfilePage(props: Props) {
  const t = useT();
  const stored = String(props.profile.display_name ?? "");
  const fingerprint = String(props.profile.fingerprint ?? "");
  const storedInvite = String(props.profile.invite_string ?? "");
  const avatar = typeof props.profile.avatar_jpeg_base64 === "string" ? props.profile.avatar_jpeg_base64 : null;
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(stored);
  const [savingName, setSavingName] = useState(false);
  const [nameError, setNameError] = useState("");
  const [qrValue, setQrValue] = useState("");
  const [generating, setGenerating] = useState(false);
  const [toast, showToast] = useToast();
  const nameInput = useRef<HTMLInputElement | null>(null);
  const nameId = useId();
  const idFieldId = useId();

  useEffect(() => {
    if (!editing) {
      setName(stored);
    }
  }, [stored, editing]);
  useEffect(() => {
    if (editing) {
      nameInput.current?.focus();
    }
  }, [editing]);

  const cancelName = () => {
    setName(stored);
    setNameError("");
    setEditing(false);
  };

  const saveName = async () => {
    const trimmed = name.trim();
    if (!trimmed) {
      setNameError(t("profile.nameEmpty"));
      return;
    }
    if (trimmed === stored) {
      setNameError("");
      setEditing(false);
      return;
    }
    setSavingName(true);
    try {
      await api.renameProfile(trimmed);
      // The name is saved; the page shows it with the next profile read that works.
      await props.onRefreshProfile().catch(logFailed("get_my_profile"));
      setNameError("");
      setEditing(false);
      showToast(t("profile.nameSaved"));
    } catch {
      setNameError(t("profile.nameFailed"));
    } finally {
      setSavingName(false);
    }
  };

  const copyId = async () => {
    try {
      await copyTextToClipboard(fingerprint);
      showToast(t("profile.idCopied"));
    } catch {
      // Nothing was copied; the field still shows the ID to select by hand.
      showToast(t("messageMenu.copyFailed"));
    }
  };

  const copyInvite = async () => {
    const invite = await freshInvite(storedInvite);
    try {
      await copyTextToClipboard(invite);
      showToast(t("profile.inviteCopied"));
    } catch {
      // The clipboard refused; the QR code remains.
      showToast(t("messageMenu.copyFailed"));
    }
  };

  const showQr = async () => {
    setGenerating(true);
    const invite = await freshInvite(storedInvite);
    setGenerating(false);
    setQrValue(invite);
  };

  return (
    <section className="profile-page" data-testid="settings-profile" aria-label={t("profile.title")}>
      <SettingsHeader title={t("profile.title")} subtitle={t("profile.subtitle")} showBack={props.showBack} onBack={props.onBack} />
      <div className="settings-content">
        <section className="settings-section profile-identity-section" aria-label={t("profile.identity")}>
          <div className="profile-identity-row">
            <div className="profile-photo-preview">
              <Avatar name={stored} jpegBase64={avatar} />
              {hasFeature("profilePhoto") && <ProfilePhotoEditor hasPhoto={Boolean(avatar)} onChanged={props.onRefreshProfile} />}
            </div>
            <div className="profile-name-row">
              {editing ? (
                <div className="profile-name-editor">
                  <label className="field-label" htmlFor={nameId}>
                    {t("profile.displayName")}
                  </label>
                  <input
                      id={nameId}
                      ref={nameInput}
                      value={name}
                      maxLength={NAME_MAX}
                      {...noAutofix}
                      aria-invalid={nameError ? true : undefined}
                      data-testid="profile-name-input"
                      onChange={(e) => setName(e.target.value)}
                      onKeyDown={(e) => {
                        if (e.key === "Enter") {
                          e.preventDefault();
                          void saveName();
                        } else if (e.key === "Escape") {
                          e.preventDefault();
                          cancelName();
                        }
                      }}
                    />
                  <div className="button-row">
                    <button type="button" className="primary" disabled={savingName} onClick={() => void saveName()}>
                      {savingName ? t("profile.nameSaving") : t("common.save")}
                    </button>
                    <button type="button" onClick={cancelName} disabled={savingName}>
                      {t("common.cancel")}
                    </button>
                  </div>
                </div>
              ) : (
                <>
                  <span className="profile-display-name">{stored}</span>
                  {hasFeature("profileName") && (
                    <button type="button" className="profile-edit-name-btn" aria-label={t("profile.editName")} title={t("profile.editName")} onClick={() => setEditing(true)}>
                      <PencilIcon />
                      <span className="profile-edit-name-label">{t("profile.editNameShort")}</span>
                    </button>
                  )}
                </>
              )}
              {nameError && <p className="error inline">{nameError}</p>}
            </div>
          </div>
          <div className="profile-field profile-id-field">
            <label htmlFor={idFieldId}>{t("profile.profileId")}</label>
            <input
              id={idFieldId}
              readOnly
              value={fingerprint}
              data-testid="profile-id"
              onFocus={(e) => e.currentTarget.select()}
              onClick={() => void copyId()}
            />
          </div>
        </section>
        {hasFeature("profileInvite") && (
          <section className="settings-section profile-invite-section" aria-labelledby="profile-invite-title">
            <h2 id="profile-invite-title">{t("profile.invite")}</h2>
            <p className="hint">{t("profile.inviteHint")}</p>
            <div className="button-row">
              <button type="button" className="primary profile-copy-invite-btn" data-testid="copy-invite" onClick={() => void copyInvite()}>
                {t("profile.copyInvite")}
              </button>
              <button type="button" className="primary" disabled={generating} data-testid="show-invite-qr" onClick={() => void showQr()}>
                {generating ? t("profile.generatingQr") : t("profile.showQr")}
              </button>
            </div>
          </section>
        )}
        {hasFeature("profileCard") && <ProfileCardEditor card={props.profile.profile_extensions} onSaved={props.onRefreshProfile} onToast={showToast} />}
      </div>
      {qrValue && <QrFullscreenView value={qrValue} onClose={() => setQrValue("")} />}
      <Toast text={toast} />
    </section>
  );
}
