// The import of a profile from a backup file on the profile screens: choose the file (the
// shell's open dialog, or the browser's file picker where the shell has none), read its header,
// then the mode (link as a new device, or restore this installation), the backup password and
// the import; the program restarts afterwards. From the profile selector the import goes into a
// new local profile made for it; otherwise into the active one.
import { logFailed } from "../../app/failures";
import { useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { useT } from "../../app/LocaleProvider";
import { SpinnerIcon } from "../../components/icons";
import { failureText } from "../../api/failureText";
import { isInsideShell } from "../../api/transport";
import { reloadWhenBack } from "../../app/reloadWhenBack";
import {
  type BackupSource,
  type ImportMode,
  importBackupSource,
  inspectBackupSource,
  openBackupDialog,
  sourceFromFile,
} from "../settings/backupSource";

export const PROFILE_IMPORT_RESTART_MS = 2500;

type Props = {
  fromSelector: boolean;
  // The import was left before anything was imported.
  onCancel: () => void;
  // The import finished and the program did not restart meanwhile.
  onDone: () => void;
};

export function ProfileImport(props: Props) {
  const t = useT();
  const [stage, setStage] = useState<"choose" | "read" | "inspect" | null>("choose");
  const [needsPicker, setNeedsPicker] = useState(false);
  const [source, setSource] = useState<BackupSource | null>(null);
  const [profileName, setProfileName] = useState("");
  const [password, setPassword] = useState("");
  const [mode, setMode] = useState<ImportMode>("link");
  const [busy, setBusy] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [error, setError] = useState("");
  const fileInput = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const inspect = async (next: BackupSource) => {
    setStage("inspect");
    try {
      const meta = await inspectBackupSource(next);
      setSource(next);
      setProfileName(meta.profile_display_name || t("backup.unnamedProfile"));
      setPassword("");
      setStage(null);
    } catch (e) {
      setStage(null);
      setError(failureText(e, t, t("backup.importFailed")));
    }
  };

  useEffect(() => {
    let live = true;
    openBackupDialog(t("backup.openDialogTitle")).then(
      (path) => {
        if (!live) {
          return;
        }
        if (path === null) {
          props.onCancel();
        } else {
          void inspect({ kind: "path", path });
        }
      },
      () => {
        if (live) {
          setNeedsPicker(true);
          setStage(null);
          fileInput.current?.click();
        }
      },
    );
    return () => {
      live = false;
    };
    // Runs once: the import starts by choosing its file.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const picked = async (file: File | undefined) => {
    if (!file) {
      return;
    }
    setError("");
    setStage("read");
    try {
      await inspect(await sourceFromFile(file));
    } catch (e) {
      setStage(null);
      setError(failureText(e, t, t("backup.importFailed")));
    }
  };

  const runImport = async () => {
    if (!source || password === "" || busy) {
      return;
    }
    setBusy(true);
    setError("");
    try {
      if (props.fromSelector) {
        await api.prepareLocalProfileForImport(profileName === t("backup.unnamedProfile") ? "" : profileName);
      }
      await importBackupSource(source, password, mode);
    } catch (e) {
      setError(failureText(e, t, t("backup.importFailed")));
      setBusy(false);
      return;
    }
    setSource(null);
    setPassword("");
    setRestarting(true);
    // A refused or unanswered restart is logged; the timer below moves the page on either way.
    api.restartApp().catch(logFailed("restart_app"));
    // In a browser the restarted program serves the same address: the page reloads itself once
    // it answers again, whatever this view shows meanwhile (the lost connection, say).
    if (!isInsideShell()) {
      void reloadWhenBack();
    }
    window.setTimeout(() => {
      if (mounted.current) {
        setRestarting(false);
        setBusy(false);
        props.onDone();
      }
    }, PROFILE_IMPORT_RESTART_MS);
  };

  return (
    <div className="auth-form profile-import" data-testid="profile-import">
      <p className="auth-create-title">{t("auth.importProfileTitle")}</p>
      <input
        ref={fileInput}
        type="file"
        accept=".hmb,.halvo-backup"
        hidden
        data-testid="profile-import-file"
        onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = "";
          void picked(file);
        }}
      />
      {needsPicker && !source && stage === null && !restarting && (
        <button type="button" className="primary" onClick={() => fileInput.current?.click()}>
          {t("backup.chooseImportFile")}
        </button>
      )}
      {(stage === "read" || stage === "inspect") && (
        <div className="auth-progress" role="status" aria-live="polite">
          <SpinnerIcon /> <span>{stage === "read" ? t("backup.importStageRead") : t("backup.importStageInspect")}</span>
        </div>
      )}
      {restarting && (
        <div className="auth-progress" role="status" aria-live="polite">
          <SpinnerIcon /> <span>{t("backup.importRestarting")}</span>
        </div>
      )}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {source && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void runImport();
          }}
        >
          <p className="hint">{t("auth.importProfileSelected", { name: profileName })}</p>
          <div className="preview-mode-picker" role="radiogroup" aria-label={t("backup.importModeTitle")}>
            {(["link", "restore"] as const).map((m) => (
              <button
                key={m}
                type="button"
                role="radio"
                aria-checked={mode === m}
                className={"preview-mode-option" + (mode === m ? " selected" : "")}
                disabled={busy}
                data-testid={"profile-import-mode-" + m}
                onClick={() => setMode(m)}
              >
                <span className="preview-mode-label">{t(m === "link" ? "backup.importModeLink" : "backup.importModeRestore")}</span>
                <span className="preview-mode-desc">{t(m === "link" ? "backup.importModeLinkHint" : "backup.importModeRestoreHint")}</span>
              </button>
            ))}
          </div>
          <label className="field-label">
            <span>{t("backup.password")}</span>
            <input type="password" autoComplete="new-password" value={password} disabled={busy} onChange={(e) => setPassword(e.target.value)} data-testid="profile-import-password" />
          </label>
          <div className="auth-button-row">
            <button type="submit" className="primary" disabled={busy || password === ""} data-testid="profile-import-submit">
              {t("auth.importProfile")}
            </button>
            <button type="button" disabled={busy} onClick={props.onCancel}>
              {t("auth.backToCreateProfile")}
            </button>
          </div>
          <p className="hint auth-import-restart-note">{t("backup.importRestartNote")}</p>
        </form>
      )}
      {!source && stage === null && !restarting && (
        <button type="button" className="text-link-btn" onClick={props.onCancel}>
          {t("auth.backToCreateProfile")}
        </button>
      )}
    </div>
  );
}
