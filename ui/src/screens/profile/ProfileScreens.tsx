// The screens shown while there is no usable profile: the profile selector, the create and
// unlock form, and the import of a profile from a backup file.
import { type FormEvent, useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { errorCode, errorText, isPageError } from "../../api/errors";
import { invoke } from "../../api/transport";
import logoUrl from "../../assets/Full.png";
import { useLocale, useT } from "../../app/LocaleProvider";
import type { AppStatus, LocalProfile, MyProfile } from "../../app/types";
import { CheckIcon, SpinnerIcon } from "../../components/icons";
import { LanguageSelect } from "../../components/LanguageSelect";
import { MenuInput } from "../../components/MenuInput";
import { VersionFooter } from "../../components/VersionFooter";
import { setBackupKeepScreenOn } from "../../device/bridge";
import { isAndroid, isIosDevice } from "../../device/platform";
import {
  type BackupSource,
  importBackupSource,
  inspectBackupSource,
  prepareBackupSource,
  releaseBackupSource,
} from "./backupSource";

type Props = {
  status: AppStatus;
  appVersion: string | null;
  localProfiles: LocalProfile[] | null;
  setLocalProfiles: (list: LocalProfile[]) => void;
  onProfileLoaded: (profile: MyProfile, options: { clearLists?: boolean }) => void;
  setStatus: (status: AppStatus) => void;
  fullRefresh: (options?: { includeProfile?: boolean }) => Promise<void>;
  setStartupError: (text: string) => void;
};

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function ProfileScreens(props: Props) {
  const { status, appVersion, localProfiles, setLocalProfiles } = props;
  const t = useT();
  const { locale, setLocale } = useLocale();

  const [viewMode, setViewMode] = useState<"auto" | "selector" | "form">("auto");
  const [chosenProfile, setChosenProfile] = useState<LocalProfile | null>(null);
  const [creatingNew, setCreatingNew] = useState(false);
  const [importingFromSelector, setImportingFromSelector] = useState(false);
  const [displayName, setDisplayName] = useState("");
  const [masterPassword, setMasterPassword] = useState("");
  const [formError, setFormError] = useState("");
  const [busy, setBusy] = useState(false);
  const [backupSource, setBackupSource] = useState<BackupSource | null>(null);
  const [importStage, setImportStage] = useState<"read" | "inspect" | null>(null);
  const [backupProfileName, setBackupProfileName] = useState<string | null>(null);
  const [backupPassword, setBackupPassword] = useState("");
  const [importMode, setImportMode] = useState<"link" | "restore">("link");
  const [restarting, setRestarting] = useState(false);
  const passwordRef = useRef<HTMLInputElement>(null);

  // The field is disabled while a call runs, which takes the focus away; a refused password
  // gives it back so that the keyboard can correct it.
  useEffect(() => {
    if (!busy && formError) {
      passwordRef.current?.focus();
    }
  }, [busy, formError]);

  useEffect(() => {
    if (localProfiles === null) {
      api
        .listLocalProfiles<LocalProfile[]>()
        .then((list) => setLocalProfiles(Array.isArray(list) ? list : []))
        .catch(() => setLocalProfiles([]));
    }
  }, [localProfiles, setLocalProfiles]);

  const profiles = localProfiles ?? [];
  const showSelector =
    (viewMode === "selector" || (viewMode === "auto" && profiles.length >= 2)) &&
    profiles.length > 0 &&
    !backupSource &&
    !importStage;
  const createMode = creatingNew || !status.initialized;
  const openedFromSelector = !!chosenProfile || creatingNew;

  const backToSelector = () => {
    setViewMode("selector");
    setChosenProfile(null);
    setCreatingNew(false);
    setFormError("");
    setMasterPassword("");
  };

  const chooseBackup = async () => {
    setFormError("");
    let picked: unknown;
    try {
      const filters = isAndroid() ? undefined : [{ name: t("backup.hmbFiles"), extensions: ["hmb"] }];
      picked = await invoke("shell:dialog_open", {
        title: t("backup.openDialogTitle"),
        multiple: false,
        directory: false,
        filters,
      });
    } catch (e) {
      setImportingFromSelector(false);
      setFormError(errorText(e, t("backup.importFailed")));
      return;
    }
    if (typeof picked !== "string" || picked === "") {
      setImportingFromSelector(false);
      return;
    }
    setImportStage("read");
    setBackupKeepScreenOn(true);
    let source: BackupSource | null = null;
    try {
      source = await prepareBackupSource(picked, isIosDevice());
      setImportStage("inspect");
      const inspected = await inspectBackupSource(source);
      setBackupSource(source);
      setBackupProfileName(inspected?.profile_display_name?.trim() || t("backup.unnamedProfile"));
      setBackupPassword("");
    } catch (e) {
      await releaseBackupSource(source);
      setImportingFromSelector(false);
      setFormError(errorText(e, t("backup.importFailed")));
    } finally {
      setImportStage(null);
      setBackupKeepScreenOn(false);
    }
  };

  const afterLoaded = async (profile: MyProfile, clearLists: boolean) => {
    setMasterPassword("");
    props.onProfileLoaded(profile, { clearLists });
    props.setStatus({ ...status, initialized: true, locked: false });
    setBusy(false);
    props.fullRefresh().catch((e) => props.setStartupError(errorText(e, t("auth.startupFailed"))));
  };

  const create = async () => {
    setBusy(true);
    setFormError("");
    try {
      const call = creatingNew ? api.createLocalProfile : api.initProfile;
      const profile = await call<MyProfile>(displayName.trim(), masterPassword, locale);
      setMasterPassword("");
      props.onProfileLoaded(profile, {});
      await props.fullRefresh({ includeProfile: true });
    } catch (e) {
      setFormError(isPageError(e) ? e.message : t("common.operationFailed"));
    } finally {
      setBusy(false);
    }
  };

  const unlock = async () => {
    setBusy(true);
    setFormError("");
    const typed = masterPassword;
    try {
      const profile = chosenProfile
        ? await api.unlockLocalProfile<MyProfile>(chosenProfile.id, typed)
        : await api.unlockProfile<MyProfile>(typed);
      await afterLoaded(profile, false);
    } catch (e) {
      const code = errorCode(e);
      if (code === "duress_password_triggered") {
        // The decoy takes the place of the profile; to the user it is an unlock that took a
        // second longer.
        await wait(1000);
        try {
          const decoy = await api.transformToDecoyProfile<MyProfile>(typed);
          await afterLoaded(decoy, true);
        } catch {
          setFormError(t("auth.unlockFailed"));
          setBusy(false);
        }
        return;
      }
      setFormError(code === "wrong_password" ? t("auth.wrongPassword") : t("auth.unlockFailed"));
      setBusy(false);
    }
  };

  const submitDisabled = busy || masterPassword === "" || (createMode && displayName.trim() === "");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (submitDisabled) {
      return;
    }
    void (createMode ? create() : unlock());
  };

  const runImport = async () => {
    if (!backupSource || backupPassword === "") {
      return;
    }
    setBusy(true);
    setFormError("");
    setBackupKeepScreenOn(true);
    try {
      let newId: string | null = null;
      if (importingFromSelector) {
        newId = await api.prepareLocalProfileForImport<string>(backupProfileName ?? "");
      }
      await importBackupSource(backupSource, backupPassword, importMode);
      if (newId) {
        await api.markActiveLocalProfile(newId);
      }
      await releaseBackupSource(backupSource);
      setBackupSource(null);
      setBackupProfileName(null);
      setBackupPassword("");
      setRestarting(true);
      api.restartApp().catch(() => {});
      setTimeout(() => {
        setRestarting(false);
        props.fullRefresh({ includeProfile: true }).catch(() => {});
      }, 2500);
    } catch (e) {
      setFormError(errorText(e, t("backup.importFailed")));
    } finally {
      setBackupKeepScreenOn(false);
      setBusy(false);
    }
  };

  const backFromImport = async () => {
    await releaseBackupSource(backupSource);
    setBackupSource(null);
    setBackupProfileName(null);
    setBackupPassword("");
    if (importingFromSelector) {
      setImportingFromSelector(false);
      setViewMode("selector");
    }
  };

  if (showSelector) {
    return (
      <main className="auth-screen">
        <section className="auth-panel">
          <img className="auth-logo" src={logoUrl} alt="Halvo" />
          <div className="auth-welcome">
            <h1 className="auth-welcome-title">{t("auth.profilesTitle")}</h1>
          </div>
          <div className="profile-selector-list">
            {profiles.map((p) => (
              <button
                type="button"
                key={p.id}
                className="profile-selector-row"
                onClick={() => {
                  setChosenProfile(p);
                  setCreatingNew(false);
                  setFormError("");
                  setMasterPassword("");
                  setViewMode("form");
                }}
              >
                <span className="profile-selector-name">{p.display_name.trim() || t("auth.unnamedProfile")}</span>
                {p.active && <CheckIcon className="profile-selector-check" size={18} label={t("auth.activeProfileBadge")} />}
              </button>
            ))}
          </div>
          <button
            type="button"
            className="text-link-btn"
            onClick={() => {
              setCreatingNew(true);
              setChosenProfile(null);
              setFormError("");
              setMasterPassword("");
              setDisplayName("");
              setViewMode("form");
            }}
          >
            {t("auth.createProfile")}
          </button>
          <button
            type="button"
            className="text-link-btn"
            onClick={() => {
              setImportingFromSelector(true);
              setCreatingNew(false);
              setChosenProfile(null);
              void chooseBackup();
            }}
          >
            {t("auth.importProfile")}
          </button>
        </section>
        <VersionFooter version={appVersion} />
      </main>
    );
  }

  const greetingName = chosenProfile?.display_name.trim() || status.profile_display_name?.trim() || "";
  const importing = !!backupSource || importingFromSelector;

  return (
    <main className="auth-screen">
      <section className="auth-panel">
        <img className="auth-logo" src={logoUrl} alt="Halvo" />
        {!createMode && !importingFromSelector ? (
          <div className="auth-welcome">
            <h1 className="auth-welcome-title">
              {greetingName ? t("auth.welcomeBack", { username: greetingName }) : t("auth.welcomeBackGeneric")}
            </h1>
            <p className="auth-login-error" role="alert" aria-live="polite">
              {formError || "\u00a0"}
            </p>
          </div>
        ) : (
          <p className="auth-create-title">
            {!backupSource && !importingFromSelector ? t("auth.createProfileTitle") : t("auth.importProfileTitle")}
          </p>
        )}
        <form className="auth-form" onSubmit={submit}>
          {createMode && !backupSource && (
            <>
              <LanguageSelect value={locale} onChange={(code) => void setLocale(code)} disabled={busy} />
              <label className="field-label" htmlFor="auth-display-name">
                <span>{t("auth.displayName")}</span>
                <MenuInput
                  id="auth-display-name"
                  type="text"
                  autoComplete="nickname"
                  value={displayName}
                  onChange={(e) => setDisplayName(e.target.value)}
                  disabled={busy}
                />
              </label>
            </>
          )}
          {!importing && (
            <label className="field-label" htmlFor="auth-password">
              <span>{t("auth.masterPassword")}</span>
              <MenuInput
                isPassword
                id="auth-password"
                ref={passwordRef}
                type="password"
                autoComplete="current-password"
                value={masterPassword}
                autoFocus={!createMode}
                onChange={(e) => {
                  setMasterPassword(e.target.value);
                  if (!createMode) {
                    setFormError("");
                  }
                }}
                disabled={busy}
              />
              {createMode && <span className="hint">{t("auth.passwordHint")}</span>}
            </label>
          )}
          {createMode && formError && <p className="error">{formError}</p>}
          {!importing && (
            <button type="submit" className="primary auth-submit" disabled={submitDisabled}>
              {busy ? (
                <>
                  <SpinnerIcon /> {createMode ? t("auth.creatingProfile") : t("auth.unlocking")}
                </>
              ) : createMode ? (
                t("auth.createProfile")
              ) : (
                t("auth.unlock")
              )}
            </button>
          )}
          {busy && !importing && (
            <div className="auth-progress" role="status" aria-live="polite">
              <span>{createMode ? t("auth.creatingProfileProgress") : t("auth.unlockingProgress")}</span>
              <div className="auth-progress-track" />
            </div>
          )}
          {createMode && !creatingNew && !backupSource && !importStage && (
            <button type="button" className="text-link-btn" onClick={() => void chooseBackup()}>
              {t("auth.importProfile")}
            </button>
          )}
          {importStage && (
            <div className="auth-progress" role="status" aria-live="polite">
              <span>{importStage === "read" ? t("backup.importStageRead") : t("backup.importStageInspect")}</span>
              <div className="auth-progress-track" />
            </div>
          )}
          {restarting && (
            <div className="auth-progress" role="status" aria-live="polite">
              <span>{t("backup.importRestarting")}</span>
              <div className="auth-progress-track" />
            </div>
          )}
          {backupSource && (createMode || importingFromSelector) && (
            <div className="auth-import">
              <p className="hint">{t("auth.importProfileSelected", { name: backupProfileName ?? "" })}</p>
              <div className="preview-mode-picker" role="radiogroup" aria-label={t("backup.importModeTitle")}>
                {(["link", "restore"] as const).map((mode) => (
                  <button
                    type="button"
                    key={mode}
                    role="radio"
                    aria-checked={importMode === mode}
                    className={"preview-mode-option" + (importMode === mode ? " selected" : "")}
                    disabled={busy}
                    onClick={() => setImportMode(mode)}
                  >
                    <span className="preview-mode-label">
                      {mode === "link" ? t("backup.importModeLink") : t("backup.importModeRestore")}
                    </span>
                    <span className="preview-mode-desc">
                      {mode === "link" ? t("backup.importModeLinkHint") : t("backup.importModeRestoreHint")}
                    </span>
                  </button>
                ))}
              </div>
              <label className="field-label" htmlFor="backup-password">
                <span>{t("backup.password")}</span>
                <MenuInput
                  isPassword
                  id="backup-password"
                  type="password"
                  autoComplete="new-password"
                  value={backupPassword}
                  onChange={(e) => setBackupPassword(e.target.value)}
                  disabled={busy}
                />
              </label>
              <div className="button-row">
                <button type="button" className="primary" disabled={busy || backupPassword === ""} onClick={() => void runImport()}>
                  {t("auth.importProfile")}
                </button>
                <button type="button" disabled={busy} onClick={() => void backFromImport()}>
                  {t("auth.backToCreateProfile")}
                </button>
              </div>
              <p className="hint auth-import-restart-note">{t("backup.importRestartNote")}</p>
            </div>
          )}
        </form>
        {openedFromSelector && !busy && !backupSource && (
          <button type="button" className="text-link-btn" onClick={backToSelector}>
            {t("auth.backToProfiles")}
          </button>
        )}
        {!createMode && !openedFromSelector && profiles.length > 0 && !busy && (
          <button
            type="button"
            className="text-link-btn"
            onClick={() => {
              setViewMode("selector");
              setFormError("");
              setMasterPassword("");
            }}
          >
            {t("auth.profilesTitle")}
          </button>
        )}
      </section>
      <VersionFooter version={appVersion} />
    </main>
  );
}
