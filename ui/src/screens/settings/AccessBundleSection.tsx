// The access-bundle part of the network settings: export the user's own private bridges as a
// bundle file, preview a bundle file before importing it, import a file or pasted text with a
// note of the user's own, and list and remove past imports. Everything a bundle says (its
// network, issuer, comment, the reasons a bridge was refused) is written as text nodes, never
// as markup, since a bundle comes from someone else.
import { useCallback, useEffect, useId, useState } from "react";
import { api } from "../../api/commands";
import { errorText } from "../../api/errors";
import { invoke } from "../../api/transport";
import { useT } from "../../app/LocaleProvider";
import { SettingsSection, Toast, useToast } from "./SettingsFrame";

export type AccessBundlePreview = {
  network_id: string;
  bundle_expires_at: string;
  expired: boolean;
  issuer_fingerprint: string | null;
  private_bridge_count: number;
  has_signed_official_catalog: boolean;
  has_encrypted_payload: boolean;
  local_comment: string | null;
};

type CatalogStats = { accepted: number; rejected: number; inserted: number; merged: number };

export type AccessBundleImportResult = {
  import_id: string;
  expired: boolean;
  issuer_fingerprint: string | null;
  catalog_stats: CatalogStats | null;
  bridges_accepted: number;
  bridges_rejected: number;
  bridge_reasons: string[];
};

export type AccessBundleImport = {
  id: string;
  imported_at: string;
  bundle_expires_at: string;
  network_id: string;
  issuer_fingerprint: string | null;
  local_comment: string | null;
  status: string;
  bridges_accepted: number;
  bridges_rejected: number;
  catalog_accepted: number | null;
  catalog_rejected: number | null;
};

export function AccessBundleSection() {
  const t = useT();
  const [imports, setImports] = useState<AccessBundleImport[]>([]);
  const [path, setPath] = useState("");
  const [preview, setPreview] = useState<AccessBundlePreview | null>(null);
  const [text, setText] = useState("");
  const [comment, setComment] = useState("");
  const [result, setResult] = useState<AccessBundleImportResult | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [toast, showToast] = useToast();
  const commentId = useId();
  const textId = useId();

  const reload = useCallback(async () => {
    try {
      // Anything but a list (an older program's answer) shows as no imports, not as a crash.
      const listed = await api.listAccessBundleImports<unknown>();
      setImports(Array.isArray(listed) ? (listed as AccessBundleImport[]) : []);
    } catch (e) {
      setError(errorText(e, t("bootstrap.actionFailed")));
    }
  }, [t]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await action();
    } catch (e) {
      setError(errorText(e, t("bootstrap.actionFailed")));
    } finally {
      setBusy(false);
    }
  };

  const note = () => (comment.trim() === "" ? null : comment);

  const chooseAndPreview = () =>
    run(async () => {
      const chosen = await invoke<string | null>("shell:dialog_open", { title: t("bootstrap.bundlePath") });
      if (!chosen) {
        return;
      }
      setPath(chosen);
      setResult(null);
      setPreview(null);
      setPreview(await api.previewAccessBundle<AccessBundlePreview>(chosen));
    });

  const finish = async (imported: AccessBundleImportResult) => {
    setResult(imported);
    setPreview(null);
    setPath("");
    setText("");
    await reload();
  };

  const importFile = () => run(async () => finish(await api.importAccessBundle<AccessBundleImportResult>(path, note())));
  const importText = () => run(async () => finish(await api.importAccessBundleText<AccessBundleImportResult>(text, note())));

  const exportBundle = () =>
    run(async () => {
      const target = await invoke<string | null>("shell:dialog_save", { title: t("bootstrap.exportBundle"), suggestedName: "halvo-access-bundle.json" });
      if (!target) {
        return;
      }
      const count = await api.exportAccessBundle<number>(target);
      showToast(t("bootstrap.bundleExported", { count }));
    });

  const remove = (id: string) =>
    run(async () => {
      await api.removeAccessBundleImport(id);
      await reload();
    });

  return (
    <SettingsSection title={t("bootstrap.bundleTitle")} testId="access-bundles">
      <p className="hint">{t("bootstrap.bundleHint")}</p>
      <p className="hint">{t("bootstrap.privateBridgeWarning")}</p>
      <div className="button-row">
        <button type="button" disabled={busy} onClick={() => void exportBundle()}>
          {t("bootstrap.exportBundle")}
        </button>
        <button type="button" disabled={busy} onClick={() => void chooseAndPreview()}>
          {t("bootstrap.previewBundle")}
        </button>
      </div>
      <label className="field-label" htmlFor={commentId}>
        {t("bootstrap.bundleComment")}
      </label>
      <input id={commentId} type="text" value={comment} placeholder={t("bootstrap.bundleCommentPlaceholder")} onChange={(e) => setComment(e.target.value)} />
      {preview && (
        <div className="bundle-preview" data-testid="bundle-preview">
          <ul>
            <li>{t("bootstrap.bundlePreviewNetwork", { network: preview.network_id })}</li>
            <li>{t("bootstrap.bundlePreviewExpires", { time: preview.bundle_expires_at })}</li>
            {preview.issuer_fingerprint && <li>{t("bootstrap.bundlePreviewIssuer", { fingerprint: preview.issuer_fingerprint })}</li>}
            <li>{t("bootstrap.bundlePreviewBridges", { count: preview.private_bridge_count })}</li>
            {preview.expired && <li className="error inline">{t("bootstrap.bundlePreviewExpired")}</li>}
            {preview.local_comment && (
              <li>
                <bdi className="bundle-comment">{preview.local_comment}</bdi>
              </li>
            )}
          </ul>
          <button type="button" className="primary" disabled={busy} onClick={() => void importFile()}>
            {t("bootstrap.importBundle")}
          </button>
        </div>
      )}
      <label className="field-label" htmlFor={textId}>
        {t("bootstrap.bundleText")}
      </label>
      <textarea id={textId} value={text} placeholder={t("bootstrap.bundleTextPlaceholder")} onChange={(e) => setText(e.target.value)} />
      <button type="button" disabled={busy || text.trim() === ""} onClick={() => void importText()}>
        {t("bootstrap.importBundleText")}
      </button>
      {result && (
        <div className="bundle-result" data-testid="bundle-result" role="status">
          {result.expired ? (
            <p>{t("bootstrap.bundleExpiredStored")}</p>
          ) : (
            <p>{t("bootstrap.bundleBridges", { accepted: result.bridges_accepted, rejected: result.bridges_rejected })}</p>
          )}
          {result.catalog_stats && (
            <p>{t("bootstrap.bundleCatalog", { stats: t("bootstrap.stats", { ...result.catalog_stats }) })}</p>
          )}
          {!result.expired && result.bridge_reasons.length > 0 && (
            <ul>
              {result.bridge_reasons.map((reason, i) => (
                <li key={i}>
                  <bdi>{reason}</bdi>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {error && <p className="error inline">{error}</p>}
      {imports.length > 0 && (
        <>
          <h3>{t("bootstrap.bundleHistoryTitle")}</h3>
          <ul className="bundle-imports" data-testid="bundle-imports">
            {imports.map((item) => (
              <li key={item.id}>
                <div>{t("bootstrap.bundleHistoryImported", { time: item.imported_at })}</div>
                <div>{t("bootstrap.bundleBridges", { accepted: item.bridges_accepted, rejected: item.bridges_rejected })}</div>
                {item.status === "expired" && <div>{t("bootstrap.bundlePreviewExpired")}</div>}
                {item.local_comment && (
                  <div>
                    <bdi className="bundle-comment">{item.local_comment}</bdi>
                  </div>
                )}
                <button type="button" disabled={busy} onClick={() => void remove(item.id)}>
                  {t("bootstrap.removeBundleImport")}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      <Toast text={toast} />
    </SettingsSection>
  );
}
