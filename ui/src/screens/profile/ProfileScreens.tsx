// The screens shown while there is no usable profile: the profile selector and the create and
// unlock form. A new master password is typed twice and must meet the password rules.
import { type FormEvent, useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { errorCode, isPageError } from "../../api/errors";
import { logFailure } from "../../app/failures";
import logoUrl from "../../assets/Full.png";
import { useLocale, useT } from "../../app/LocaleProvider";
import type { AppStatus, LocalProfile, MyProfile } from "../../app/types";
import { CheckIcon, SpinnerIcon } from "../../components/icons";
import { LanguageSelect } from "../../components/LanguageSelect";
import { MenuInput } from "../../components/MenuInput";
import { VersionFooter } from "../../components/VersionFooter";
import { newPasswordProblem } from "./passwordRules";
import { ProfileImport } from "./ProfileImport";
import { failureText } from "../../api/failureText";
import { isInsideShell } from "../../api/transport";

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
  const [displayName, setDisplayName] = useState("");
  const [masterPassword, setMasterPassword] = useState("");
  const [confirmPassword, setConfirmPassword] = useState("");
  const [passwordShown, setPasswordShown] = useState(false);
  const [formError, setFormError] = useState("");
  const [busy, setBusy] = useState(false);
  // An import from a backup file runs: from the selector (into a new profile) or the create form.
  const [importing, setImporting] = useState<"selector" | "form" | null>(null);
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
        .catch((e) => {
          // Without the list the screen offers only the current profile.
          logFailure("list_local_profiles", e);
          setLocalProfiles([]);
        });
    }
  }, [localProfiles, setLocalProfiles]);

  const profiles = localProfiles ?? [];
  const showSelector =
    (viewMode === "selector" || (viewMode === "auto" && profiles.length >= 2)) &&
    profiles.length > 0;
  const createMode = creatingNew || !status.initialized;
  const openedFromSelector = !!chosenProfile || creatingNew;

  const backToSelector = () => {
    setViewMode("selector");
    setChosenProfile(null);
    setCreatingNew(false);
    setFormError("");
    setMasterPassword("");
    setConfirmPassword("");
  };

  const afterLoaded = async (profile: MyProfile, clearLists: boolean) => {
    setMasterPassword("");
    props.onProfileLoaded(profile, { clearLists });
    props.setStatus({ ...status, initialized: true, locked: false });
    setBusy(false);
    props.fullRefresh().catch((e) => props.setStartupError(failureText(e, t, t("auth.startupFailed"))));
  };

  const create = async () => {
    setBusy(true);
    setFormError("");
    try {
      const call = creatingNew ? api.createLocalProfile : api.initProfile;
      const profile = await call<MyProfile>(displayName.trim(), masterPassword, locale);
      setMasterPassword("");
      setConfirmPassword("");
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

  const submitDisabled =
    busy || masterPassword === "" || (createMode && (displayName.trim() === "" || confirmPassword === ""));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (submitDisabled) {
      return;
    }
    if (createMode) {
      const problem = newPasswordProblem(masterPassword, confirmPassword);
      if (problem) {
        setFormError(t(problem));
        return;
      }
    }
    void (createMode ? create() : unlock());
  };

  if (importing) {
    const fromSelector = importing === "selector";
    return (
      <main className="auth-screen">
        <section className="auth-panel">
          <img className="auth-logo" src={logoUrl} alt="Halvo" />
          <ProfileImport
            fromSelector={fromSelector}
            onCancel={() => {
              setImporting(null);
              if (fromSelector) {
                setViewMode("selector");
              }
            }}
            onDone={() => {
              if (!isInsideShell()) {
                // The import started the page's own reload for when the program is back.
                return;
              }
              setImporting(null);
              setViewMode("auto");
              setChosenProfile(null);
              setCreatingNew(false);
              props.fullRefresh({ includeProfile: true }).catch((e) => props.setStartupError(failureText(e, t, t("auth.startupFailed"))));
            }}
          />
        </section>
        <VersionFooter version={appVersion} />
      </main>
    );
  }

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
              setConfirmPassword("");
              setDisplayName("");
              setViewMode("form");
            }}
          >
            {t("auth.createProfile")}
          </button>
          <button
            type="button"
            className="text-link-btn"
            data-testid="auth-import-profile"
            onClick={() => {
              setCreatingNew(false);
              setChosenProfile(null);
              setFormError("");
              setImporting("selector");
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
  const passwordType = createMode && passwordShown ? "text" : "password";

  return (
    <main className="auth-screen">
      <section className="auth-panel">
        <img className="auth-logo" src={logoUrl} alt="Halvo" />
        {!createMode ? (
          <div className="auth-welcome">
            <h1 className="auth-welcome-title">
              {greetingName ? t("auth.welcomeBack", { username: greetingName }) : t("auth.welcomeBackGeneric")}
            </h1>
            <p className="auth-login-error" role="alert" aria-live="polite">
              {formError || "\u00a0"}
            </p>
          </div>
        ) : (
          <p className="auth-create-title">{t("auth.createProfileTitle")}</p>
        )}
        <form className="auth-form" onSubmit={submit}>
          {createMode && (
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
          <label className="field-label" htmlFor="auth-password">
            <span>{t("auth.masterPassword")}</span>
            <MenuInput
              isPassword
              id="auth-password"
              ref={passwordRef}
              type={passwordType}
              autoComplete={createMode ? "new-password" : "current-password"}
              value={masterPassword}
              autoFocus={!createMode}
              onChange={(e) => {
                setMasterPassword(e.target.value);
                setFormError("");
              }}
              disabled={busy}
            />
            {createMode && <span className="hint">{t("auth.passwordHint")}</span>}
          </label>
          {createMode && (
            <>
              <label className="field-label" htmlFor="auth-password-confirm">
                <span>{t("auth.confirmPassword")}</span>
                <MenuInput
                  isPassword
                  id="auth-password-confirm"
                  type={passwordType}
                  autoComplete="new-password"
                  value={confirmPassword}
                  onChange={(e) => {
                    setConfirmPassword(e.target.value);
                    setFormError("");
                  }}
                  disabled={busy}
                />
              </label>
              <label className="auth-show-password">
                <input
                  type="checkbox"
                  checked={passwordShown}
                  onChange={(e) => setPasswordShown(e.target.checked)}
                  disabled={busy}
                />
                <span>{t("auth.showPassword")}</span>
              </label>
            </>
          )}
          {createMode && formError && (
            <p className="error" role="alert">
              {formError}
            </p>
          )}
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
          {busy && (
            <div className="auth-progress" role="status" aria-live="polite">
              <span>{createMode ? t("auth.creatingProfileProgress") : t("auth.unlockingProgress")}</span>
              <div className="auth-progress-track" />
            </div>
          )}
        </form>
        {createMode && !creatingNew && !busy && (
          <button
            type="button"
            className="text-link-btn"
            data-testid="auth-import-profile"
            onClick={() => {
              setFormError("");
              setImporting("form");
            }}
          >
            {t("auth.importProfile")}
          </button>
        )}
        {openedFromSelector && !busy && (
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
              setConfirmPassword("");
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
