// The security view: master-password change, the emergency (duress) password behind the
// overflow menu, offline delivery, which incoming files are accepted automatically, and the
// backup block. Typed passwords live only while the view does.
import { type FormEvent, useEffect, useState } from "react";
import { api } from "../../api/commands";
import { errorCode } from "../../api/errors";
import { useT } from "../../app/LocaleProvider";
import { SpinnerIcon } from "../../components/icons";
import { BackupSection } from "./BackupSection";
import { type FrameNav, SettingsSection, SettingsView, SwitchRow } from "./SettingsFrame";
import { useEscapeToClose } from "../../components/escapeToClose";

type Props = FrameNav & { profileName: string; formatVersion: number; onImported: () => void };
type Notice = { error: string; success: string };
const NONE: Notice = { error: "", success: "" };

function passwordFailure(error: unknown, fallback: string): string {
  switch (errorCode(error)) {
    case "wrong_password":
      return "security.errors.wrongCurrent";
    case "weak_password":
      return "security.errors.weak";
    case "duress_password_matches_master":
      return "security.errors.duressSameAsMaster";
    default:
      return fallback;
  }
}

function Callouts({ notice }: { notice: Notice }) {
  return (
    <>
      {notice.error && (
        <p className="security-callout is-error" role="alert">
          {notice.error}
        </p>
      )}
      {notice.success && (
        <p className="security-callout is-success" role="status">
          {notice.success}
        </p>
      )}
    </>
  );
}

export function SecuritySettings(props: Props) {
  const t = useT();
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const [changing, setChanging] = useState(false);
  const [change, setChange] = useState<Notice>(NONE);

  const [menuOpen, setMenuOpen] = useState(false);
  const [duressOpen, setDuressOpen] = useState(false);
  const [duressMaster, setDuressMaster] = useState("");
  const [duress, setDuress] = useState("");
  const [duressConfirm, setDuressConfirm] = useState("");
  const [duressBusy, setDuressBusy] = useState<"saving" | "clearing" | null>(null);
  const [duressNotice, setDuressNotice] = useState<Notice>(NONE);

  const [offline, setOffline] = useState(true);
  const [offlineSaving, setOfflineSaving] = useState(false);
  const [files, setFiles] = useState({ media: true, other: false });
  const [filesSaving, setFilesSaving] = useState(false);

  useEffect(() => {
    let live = true;
    api.getOfflineDeliveryEnabled<boolean>().then((on) => live && setOffline(on), () => undefined);
    api
      .getAttachmentReceiveSettings<{ media: boolean; other: boolean }>()
      .then((s) => live && setFiles({ media: s.media, other: s.other }), () => undefined);
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!menuOpen) {
      return;
    }
    const close = (e: KeyboardEvent | MouseEvent) => {
      if (e instanceof KeyboardEvent ? e.key === "Escape" : !(e.target as Element).closest?.(".security-overflow-menu")) {
        setMenuOpen(false);
      }
    };
    document.addEventListener("keydown", close);
    document.addEventListener("mousedown", close);
    return () => {
      document.removeEventListener("keydown", close);
      document.removeEventListener("mousedown", close);
    };
  }, [menuOpen]);

  const submitChange = async (e: FormEvent) => {
    e.preventDefault();
    setChange(NONE);
    const problem = current === "" || next === "" ? "security.errors.empty" : next !== confirm ? "security.errors.mismatch" : next === current ? "security.errors.sameAsOld" : "";
    if (problem) {
      setChange({ error: t(problem), success: "" });
      return;
    }
    setChanging(true);
    try {
      await api.changeMasterPassword(current, next);
      setCurrent("");
      setNext("");
      setConfirm("");
      setChange({ error: "", success: t("security.changePassword.success") });
    } catch (error) {
      setChange({ error: t(passwordFailure(error, "security.errors.failed")), success: "" });
    } finally {
      setChanging(false);
    }
  };

  const clearDuressFields = () => {
    setDuressMaster("");
    setDuress("");
    setDuressConfirm("");
  };

  const submitDuress = async (e: FormEvent) => {
    e.preventDefault();
    setDuressNotice(NONE);
    const problem =
      duressMaster === "" || duress === ""
        ? "security.errors.duressEmpty"
        : duress !== duressConfirm
          ? "security.errors.duressMismatch"
          : duress === duressMaster
            ? "security.errors.duressSameAsMaster"
            : "";
    if (problem) {
      setDuressNotice({ error: t(problem), success: "" });
      return;
    }
    setDuressBusy("saving");
    try {
      await api.setDuressPassword(duressMaster, duress);
      clearDuressFields();
      setDuressNotice({ error: "", success: t("security.duress.success") });
    } catch (error) {
      setDuressNotice({ error: t(passwordFailure(error, "security.errors.duressFailed")), success: "" });
    } finally {
      setDuressBusy(null);
    }
  };

  const clearDuress = async () => {
    setDuressNotice(NONE);
    if (duressMaster === "") {
      setDuressNotice({ error: t("security.errors.duressMasterRequired"), success: "" });
      return;
    }
    setDuressBusy("clearing");
    try {
      await api.clearDuressPassword(duressMaster);
      clearDuressFields();
      setDuressNotice({ error: "", success: t("security.duress.clearSuccess") });
    } catch (error) {
      setDuressNotice({ error: t(errorCode(error) === "wrong_password" ? "security.errors.wrongCurrent" : "security.errors.duressClearFailed"), success: "" });
    } finally {
      setDuressBusy(null);
    }
  };

  const switchOffline = async (on: boolean) => {
    setOffline(on);
    setOfflineSaving(true);
    try {
      await api.setOfflineDeliveryEnabled(on);
    } catch {
      setOffline(!on);
    } finally {
      setOfflineSaving(false);
    }
  };

  const switchFiles = async (nextFiles: { media: boolean; other: boolean }) => {
    const before = files;
    setFiles(nextFiles);
    setFilesSaving(true);
    try {
      await api.setAttachmentReceiveSettings(nextFiles.media, nextFiles.other);
    } catch {
      setFiles(before);
    } finally {
      setFilesSaving(false);
    }
  };

  const busy = changing || duressBusy !== null;
  useEscapeToClose(() => setDuressOpen(false), duressOpen && duressBusy === null);
  return (
    <SettingsView id="security" title={t("security.title")} subtitle={t("security.subtitle")} showBack={props.showBack} onBack={props.onBack}>
      <section className="settings-section">
        <div className="settings-section-title-row">
          <h2>{t("security.changePassword.title")}</h2>
          <button
            type="button"
            className="security-overflow-btn"
            aria-label={t("security.duress.menuLabel")}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            data-testid="security-overflow-btn"
            onClick={() => setMenuOpen((open) => !open)}
          >
            ⋯
          </button>
          {menuOpen && (
            <div className="chat-context-menu security-overflow-menu" role="menu">
              <button
                type="button"
                role="menuitem"
                className="chat-context-menu-item"
                onClick={() => {
                  setMenuOpen(false);
                  setDuressOpen(true);
                }}
              >
                {t("security.duress.menuLabel")}
              </button>
            </div>
          )}
        </div>
        <p className="hint">{t("security.changePassword.hint")}</p>
        <p className="security-callout is-warning">{t("security.backupWarning")}</p>
        <form className="auth-form" onSubmit={(e) => void submitChange(e)}>
          <label>
            {t("security.changePassword.current")}
            <input type="password" autoComplete="current-password" value={current} disabled={changing} onChange={(e) => setCurrent(e.target.value)} />
          </label>
          <label>
            {t("security.changePassword.new")}
            <input type="password" autoComplete="new-password" value={next} disabled={changing} onChange={(e) => setNext(e.target.value)} />
          </label>
          <label>
            {t("security.changePassword.confirm")}
            <input type="password" autoComplete="new-password" value={confirm} disabled={changing} onChange={(e) => setConfirm(e.target.value)} />
          </label>
          <Callouts notice={change} />
          <button type="submit" disabled={changing || current === "" || next === "" || confirm === ""}>
            {changing ? t("security.changePassword.saving") : t("security.changePassword.submit")}
          </button>
        </form>
      </section>

      <SettingsSection title={t("security.offlineDelivery.title")}>
        <SwitchRow label={t("security.offlineDelivery.label")} hint={t("security.offlineDelivery.description")} checked={offline} disabled={offlineSaving} onChange={(on) => void switchOffline(on)} />
        {!offline && <p className="security-callout is-warning">{t("security.offlineDelivery.disabledNote")}</p>}
      </SettingsSection>

      <SettingsSection title={t("security.attachments.title")}>
        <SwitchRow label={t("security.attachments.autoMedia")} checked={files.media} disabled={filesSaving} onChange={(on) => void switchFiles({ ...files, media: on })} />
        <SwitchRow label={t("security.attachments.autoOther")} checked={files.other} disabled={filesSaving} onChange={(on) => void switchFiles({ ...files, other: on })} />
        <p className="hint">{t("security.attachments.hint")}</p>
      </SettingsSection>

      <BackupSection profileName={props.profileName} formatVersion={props.formatVersion} onImported={props.onImported} />

      {duressOpen && (
        <div className="modal-backdrop" onClick={(e) => e.target === e.currentTarget && duressBusy === null && setDuressOpen(false)}>
          <section className="modal security-duress-modal" role="dialog" aria-modal="true" aria-label={t("security.duress.title")}>
            <button type="button" className="modal-close" aria-label={t("common.close")} disabled={duressBusy !== null} onClick={() => setDuressOpen(false)}>
              ×
            </button>
            <h2>{t("security.duress.title")}</h2>
            <p className="hint">{t("security.duress.hint")}</p>
            <p className="security-callout is-error">{t("security.duress.warning")}</p>
            <p className="security-callout is-warning">{t("security.duress.backupWarning")}</p>
            <form className="auth-form" onSubmit={(e) => void submitDuress(e)}>
              <label>
                {t("security.duress.master")}
                <input type="password" autoComplete="current-password" value={duressMaster} disabled={duressBusy !== null} onChange={(e) => setDuressMaster(e.target.value)} />
              </label>
              <label>
                {t("security.duress.password")}
                <input type="password" autoComplete="new-password" value={duress} disabled={duressBusy !== null} onChange={(e) => setDuress(e.target.value)} />
              </label>
              <label>
                {t("security.duress.confirm")}
                <input type="password" autoComplete="new-password" value={duressConfirm} disabled={duressBusy !== null} onChange={(e) => setDuressConfirm(e.target.value)} />
              </label>
              <Callouts notice={duressNotice} />
              <button type="submit" disabled={duressBusy !== null || duressMaster === "" || duress === "" || duressConfirm === ""}>
                {duressBusy === "saving" ? t("security.duress.saving") : t("security.duress.submit")}
              </button>
              <button type="button" disabled={duressBusy !== null} onClick={() => void clearDuress()}>
                {duressBusy === "clearing" ? t("security.duress.clearing") : t("security.duress.clear")}
              </button>
            </form>
          </section>
        </div>
      )}

      {busy && (
        <div className="modal-backdrop">
          <section className="modal security-progress-modal" role="alertdialog" aria-busy="true" aria-label={changing ? t("security.changePassword.progressTitle") : t("security.duress.progressTitle")}>
            <SpinnerIcon />
            <h2>{changing ? t("security.changePassword.progressTitle") : t("security.duress.progressTitle")}</h2>
            <p className="hint">{changing ? t("security.changePassword.progressHint") : t("security.duress.progressHint")}</p>
            <p className="security-progress-danger">{changing ? t("security.changePassword.progressDanger") : t("security.duress.progressDanger")}</p>
          </section>
        </div>
      )}
    </SettingsView>
  );
}
