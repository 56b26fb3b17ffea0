// The backup block of the security view: export (kind, where to save, backup password, progress
// from "backup-export-progress") and import (choose a file, read its header, backup password,
// restore or link, confirmation, then the program restarts).
//
// Where the shell has no file dialogs (the browser back end) the export is handed to the
// browser as a download and the import reads a file the browser picked.
import { logFailed } from "../../app/failures";
import { useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { subscribe } from "../../api/events";
import { useT } from "../../app/LocaleProvider";
import { SpinnerIcon } from "../../components/icons";
import { fileTimestamp, sanitizeFileStem } from "../../device/files";
import {
  type BackupMetadata,
  type BackupSource,
  downloadBackup,
  fileNameFromPath,
  formatBytes,
  type ImportMode,
  importBackupSource,
  inspectBackupSource,
  openBackupDialog,
  saveBackupDialog,
  sourceFromFile,
} from "./backupSource";
import { SettingsSection } from "./SettingsFrame";
import { useEscapeToClose } from "../../components/escapeToClose";
import { failureText } from "../../api/failureText";
import { isInsideShell } from "../../api/transport";
import { reloadWhenBack } from "../../app/reloadWhenBack";

type Kind = "identity" | "identity_contacts" | "full";
type Progress = { stage: string; done: number; total: number };
type Target = { kind: "path"; path: string } | { kind: "download"; name: string };

const KINDS: { id: Kind; title: string; hint: string }[] = [
  { id: "identity", title: "backup.kindIdentity", hint: "backup.kindIdentityHint" },
  { id: "identity_contacts", title: "backup.kindIdentityContacts", hint: "backup.kindIdentityContactsHint" },
  { id: "full", title: "backup.kindFull", hint: "backup.kindFullHint" },
];

export const RESTART_DELAY_MS = 2500;

function kindLabel(kind: string): string {
  return kind === "identity" ? "backup.kindIdentity" : kind === "identity_contacts" ? "backup.kindIdentityContacts" : "backup.kindFull";
}

type Props = { profileName: string; formatVersion: number; onImported: () => void };

export function BackupSection(props: Props) {
  const t = useT();
  const [status, setStatus] = useState<{ text: string; error: boolean } | null>(null);
  // Export.
  const [kind, setKind] = useState<Kind | null>(null);
  const [target, setTarget] = useState<Target | null>(null);
  const [exportPassword, setExportPassword] = useState("");
  const [exportPhase, setExportPhase] = useState<"password" | "exporting" | "done">("password");
  const [progress, setProgress] = useState<Progress | null>(null);
  const [finalSize, setFinalSize] = useState<number | null>(null);
  // Import.
  const [source, setSource] = useState<BackupSource | null>(null);
  const [meta, setMeta] = useState<BackupMetadata | null>(null);
  const [preparing, setPreparing] = useState<"read" | "inspect" | null>(null);
  const [importPassword, setImportPassword] = useState("");
  const [mode, setMode] = useState<ImportMode>("restore");
  const [importPhase, setImportPhase] = useState<"password" | "confirm" | "importing" | "restarting">("password");
  const fileInput = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const fail = (text: string) => setStatus({ text, error: true });

  const chooseKind = async (next: Kind) => {
    setStatus(null);
    const name = sanitizeFileStem(props.profileName) + "-" + fileTimestamp() + "." + props.formatVersion + ".hmb";
    let chosen: Target;
    try {
      const path = await saveBackupDialog(t("backup.saveDialogTitle"), name);
      if (path === null) {
        return;
      }
      chosen = { kind: "path", path: path.toLowerCase().endsWith(".hmb") ? path : path + ".hmb" };
    } catch {
      chosen = { kind: "download", name };
    }
    setKind(next);
    setTarget(chosen);
    setExportPassword("");
    setExportPhase("password");
  };

  const closeExport = () => {
    setKind(null);
    setTarget(null);
    setExportPassword("");
    setExportPhase("password");
    setFinalSize(null);
  };

  const runExport = async () => {
    if (!kind || !target || exportPassword === "") {
      return;
    }
    setStatus(null);
    setProgress({ stage: "collect", done: 0, total: 0 });
    setFinalSize(null);
    const stop = subscribe<Progress>("backup-export-progress", (p) => {
      if (p.stage === "done") {
        setFinalSize(p.total);
      } else {
        setProgress(p);
      }
    });
    setExportPhase("exporting");
    try {
      if (target.kind === "path") {
        await api.exportBackup(target.path, exportPassword, kind);
      } else {
        const b64 = await api.serializeBackup<string>(exportPassword, kind);
        setFinalSize(downloadBackup(b64, target.name));
      }
      setExportPhase("done");
      setStatus({ text: t("backup.exported"), error: false });
    } catch (error) {
      setExportPhase("password");
      fail(failureText(error, t, t("backup.exportFailed")));
    } finally {
      window.setTimeout(() => {
        stop();
        if (mounted.current) {
          setProgress(null);
        }
      }, 50);
    }
  };

  const prepare = async (next: BackupSource) => {
    setPreparing("inspect");
    try {
      const read = await inspectBackupSource(next);
      setSource(next);
      setMeta(read);
      setImportPassword("");
      setImportPhase("password");
    } catch (error) {
      fail(failureText(error, t, t("backup.importFailed")));
    } finally {
      setPreparing(null);
    }
  };

  const chooseImport = async () => {
    setStatus(null);
    let path: string | null;
    try {
      path = await openBackupDialog(t("backup.openDialogTitle"));
    } catch {
      fileInput.current?.click();
      return;
    }
    if (path !== null) {
      await prepare({ kind: "path", path });
    }
  };

  const pickedFile = async (file: File | undefined) => {
    if (!file) {
      return;
    }
    setPreparing("read");
    try {
      const next = await sourceFromFile(file);
      await prepare(next);
    } catch (error) {
      setPreparing(null);
      fail(failureText(error, t, t("backup.importFailed")));
    }
  };

  const closeImport = () => {
    setSource(null);
    setMeta(null);
    setImportPassword("");
    setImportPhase("password");
  };

  // Escape closes whichever dialog is open, except while its work runs.
  const exportOpen = kind !== null;
  const importOpen = source !== null && meta !== null;
  useEscapeToClose(closeExport, exportOpen && exportPhase !== "exporting");
  useEscapeToClose(closeImport, importOpen && (importPhase === "password" || importPhase === "confirm"));

  const runImport = async () => {
    if (!source) {
      return;
    }
    setStatus(null);
    setImportPhase("importing");
    try {
      await importBackupSource(source, importPassword, mode);
    } catch (error) {
      setImportPhase("password");
      fail(failureText(error, t, t("backup.importFailed")));
      return;
    }
    setImportPhase("restarting");
    // A refused or unanswered restart is logged; the timer below moves the page on either way.
    api.restartApp().catch(logFailed("restart_app"));
    // In a browser the restarted program serves the same address: the page reloads itself once
    // it answers again, whatever this view shows meanwhile (the lost connection, say).
    if (!isInsideShell()) {
      void reloadWhenBack();
    }
    window.setTimeout(() => {
      if (!mounted.current) {
        return;
      }
      closeImport();
      props.onImported();
      setStatus({ text: t("backup.imported"), error: false });
    }, RESTART_DELAY_MS);
  };

  const name = meta?.profile_display_name ? meta.profile_display_name : t("backup.unnamedProfile");
  const percent = progress && progress.total > 0 && progress.done > 0 ? Math.min(100, Math.round((progress.done / progress.total) * 100)) : null;
  const stageText = (p: Progress | null) =>
    p?.stage === "encrypt"
      ? t("backup.exportStageEncrypt", { size: formatBytes(p.total) })
      : p?.stage === "pack"
        ? t("backup.exportStagePack")
        : p?.stage === "write"
          ? t("backup.exportStageWrite")
          : t("backup.exportStageCollect");

  return (
    <SettingsSection title={t("backup.title")} testId="backup-section">
      <div className="backup-flow-grid">
        <div className="backup-flow-card">
          <h3>{t("backup.exportTitle")}</h3>
          <p className="hint">{t("backup.exportFlowHint")}</p>
          <div className="backup-kind-picker" role="group" aria-label={t("backup.kindTitle")}>
            {KINDS.map((k) => (
              <button key={k.id} type="button" className="backup-kind-card" data-testid={"backup-kind-" + k.id} onClick={() => void chooseKind(k.id)}>
                <strong>{t(k.title)}</strong>
                <span className="hint">{t(k.hint)}</span>
              </button>
            ))}
          </div>
        </div>
        <div className="backup-flow-card">
          <h3>{t("backup.importTitle")}</h3>
          <p className="hint">{t("backup.importFlowHint")}</p>
          <button type="button" data-testid="backup-choose-import" onClick={() => void chooseImport()}>
            {t("backup.chooseImportFile")}
          </button>
          <input
            ref={fileInput}
            type="file"
            accept=".hmb,.halvo-backup"
            hidden
            data-testid="backup-file-input"
            onChange={(e) => {
              const file = e.target.files?.[0];
              e.target.value = "";
              void pickedFile(file);
            }}
          />
        </div>
      </div>
      {status && (
        <p className={"backup-status" + (status.error ? " is-error" : "")} role={status.error ? "alert" : "status"} data-testid="backup-status">
          {status.text}
        </p>
      )}

      {kind && (
        <div className="modal-backdrop" onClick={(e) => e.target === e.currentTarget && exportPhase !== "exporting" && closeExport()}>
          <div className="modal backup-export-dialog" role="dialog" aria-modal="true" aria-label={t("backup.exportPasswordTitle")} data-testid="backup-export-dialog">
            {exportPhase === "password" && (
              <form
                onSubmit={(e) => {
                  e.preventDefault();
                  void runExport();
                }}
              >
                <h2>{t("backup.exportPasswordTitle")}</h2>
                <p className="hint">{t("backup.exportPasswordHint", { kind: t(kindLabel(kind)) })}</p>
                <label>
                  {t("backup.backupPassword")}
                  <input type="password" autoComplete="new-password" autoFocus value={exportPassword} onChange={(e) => setExportPassword(e.target.value)} data-testid="backup-export-password" />
                </label>
                <div className="modal-actions">
                  <button type="button" onClick={closeExport}>
                    {t("common.cancel")}
                  </button>
                  <button type="submit" disabled={exportPassword === ""} data-testid="backup-export-submit">
                    {t("backup.export")}
                  </button>
                </div>
              </form>
            )}
            {exportPhase === "exporting" && (
              <div aria-busy="true">
                <h2>{t("backup.exportingTitle")}</h2>
                <p>
                  <SpinnerIcon /> {stageText(progress)}
                </p>
                <div className="backup-progress-track">
                  <div className={"backup-progress-fill" + (percent === null ? " indeterminate" : "")} style={percent === null ? undefined : { width: percent + "%" }} />
                </div>
                {percent !== null && progress && <p className="hint">{t("backup.exportProgressBytes", { done: formatBytes(progress.done), total: formatBytes(progress.total) })}</p>}
              </div>
            )}
            {exportPhase === "done" && (
              <div>
                <h2>{t("backup.exportDoneTitle")}</h2>
                <p className="hint" data-testid="backup-export-done">
                  {finalSize !== null && target
                    ? t("backup.exportDoneDetail", { name: fileNameFromPath(target.kind === "path" ? target.path : target.name), size: formatBytes(finalSize) })
                    : t("backup.exportDoneHint")}
                </p>
                <div className="modal-actions">
                  <button type="button" onClick={closeExport}>
                    {t("common.ok")}
                  </button>
                </div>
              </div>
            )}
          </div>
        </div>
      )}

      {preparing && (
        <div className="modal-backdrop">
          <div className="modal" role="dialog" aria-modal="true" aria-busy="true" aria-label={t("backup.importPreparingTitle")}>
            <h2>{t("backup.importPreparingTitle")}</h2>
            <p>
              <SpinnerIcon /> {preparing === "read" ? t("backup.importStageRead") : t("backup.importStageInspect")}
            </p>
          </div>
        </div>
      )}

      {source && meta && (
        <div className="modal-backdrop" onClick={(e) => e.target === e.currentTarget && (importPhase === "password" || importPhase === "confirm") && closeImport()}>
          <div className="modal backup-import-dialog" role="dialog" aria-modal="true" aria-label={t("backup.importPasswordTitle")} data-testid="backup-import-dialog">
            {importPhase === "password" && (
              <form
                onSubmit={(e) => {
                  e.preventDefault();
                  if (importPassword !== "") {
                    setStatus(null);
                    setImportPhase("confirm");
                  }
                }}
              >
                <h2>{t("backup.importPasswordTitle")}</h2>
                <p className="hint">{t("backup.importSelected", { kind: t(kindLabel(meta.backup_kind)), name })}</p>
                <div role="radiogroup" aria-label={t("backup.importModeTitle")}>
                  {(["restore", "link"] as const).map((m) => (
                    <label key={m} className={"preview-mode-option" + (mode === m ? " selected" : "")}>
                      <input type="radio" name="backup-import-mode" checked={mode === m} onChange={() => setMode(m)} data-testid={"backup-mode-" + m} />
                      <span>{t(m === "restore" ? "backup.importModeRestore" : "backup.importModeLink")}</span>
                      <span className="hint">{t(m === "restore" ? "backup.importModeRestoreHint" : "backup.importModeLinkHint")}</span>
                    </label>
                  ))}
                </div>
                <label>
                  {t("backup.backupPassword")}
                  <input type="password" autoComplete="off" autoFocus value={importPassword} onChange={(e) => setImportPassword(e.target.value)} data-testid="backup-import-password" />
                </label>
                <div className="modal-actions">
                  <button type="button" onClick={closeImport}>
                    {t("common.cancel")}
                  </button>
                  <button type="submit" disabled={importPassword === ""} data-testid="backup-import-submit">
                    {t("backup.import")}
                  </button>
                </div>
              </form>
            )}
            {importPhase === "confirm" && (
              <div role="alertdialog" aria-label={t("backup.replaceTitle")}>
                <h2>{t("backup.replaceTitle")}</h2>
                <p>{t("backup.replaceConfirm", { name })}</p>
                <div className="modal-actions">
                  <button type="button" onClick={() => setImportPhase("password")}>
                    {t("common.cancel")}
                  </button>
                  <button type="button" className="danger" data-testid="backup-import-confirm" onClick={() => void runImport()}>
                    {t("common.ok")}
                  </button>
                </div>
              </div>
            )}
            {(importPhase === "importing" || importPhase === "restarting") && (
              <div aria-busy="true">
                <h2>{t("backup.importingTitle")}</h2>
                <p>
                  <SpinnerIcon /> {importPhase === "importing" ? t("backup.importingHint") : t("backup.importRestarting")}
                </p>
              </div>
            )}
          </div>
        </div>
      )}
    </SettingsSection>
  );
}
