// The network view's node catalogue: the node's own signed list of helper nodes exported to a
// file, a catalogue file imported, and the catalogues of connected peers asked for, all of them
// or one. Inside the program's window the files go through its save and open dialogs; in a
// browser the export is a download and the import reads a file the browser picked. Peer ids and
// the reasons a peer or a record was refused come from elsewhere and are written as text only.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { pageErrorText } from "../../api/errors";
import { invoke } from "../../api/transport";
import { useT } from "../../app/LocaleProvider";
import { downloadFile } from "../../device/files";
import { shortPeerId } from "./BootstrapSection";
import { SettingsSection } from "./SettingsFrame";

export type CatalogMergeResult = { accepted: number; rejected: number; merged: number; inserted: number; reasons: string[] };
export type CatalogPeerResult = { peer_id: string; stats: CatalogMergeResult | null; error: string | null };

// The largest catalogue file the program reads; a bigger picked file is refused before it is sent.
export const MAX_CATALOG_BYTES = 1048576;
const SUGGESTED_NAME = "halvo-bootstrap-catalog.json";

type T = ReturnType<typeof useT>;
type Outcome = { kind: "text"; text: string; error?: boolean } | { kind: "peers"; results: CatalogPeerResult[] };

export function statsText(t: T, stats: CatalogMergeResult): string {
  return t("bootstrap.stats", { accepted: stats.accepted, rejected: stats.rejected, inserted: stats.inserted, merged: stats.merged });
}

// How many records a catalogue's text holds (0 when it does not read as one).
export function catalogRecordCount(text: string): number {
  try {
    const records = (JSON.parse(text) as { catalog?: { records?: unknown } }).catalog?.records;
    return Array.isArray(records) ? records.length : 0;
  } catch {
    return 0;
  }
}

export function CatalogueSection(props: { connectedPeerIds: string[]; onMerged?: () => void }) {
  const t = useT();
  const [busy, setBusy] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);

  // One action at a time; its result replaces the last one.
  const run = async (name: string, work: () => Promise<Outcome | null>) => {
    if (busy) {
      return;
    }
    setBusy(name);
    setOutcome(null);
    try {
      const next = await work();
      if (mounted.current) setOutcome(next);
    } catch (e) {
      if (mounted.current) setOutcome({ kind: "text", text: pageErrorText(e, t("bootstrap.actionFailed")), error: true });
    } finally {
      if (mounted.current) setBusy(null);
    }
  };

  const merged = (stats: CatalogMergeResult): Outcome => {
    props.onMerged?.();
    return { kind: "text", text: t("bootstrap.importedStats", { stats: statsText(t, stats) }) };
  };

  const exportCatalog = () =>
    run("export", async () => {
      let path: string | null;
      try {
        path = await invoke<string | null>("shell:dialog_save", { title: t("bootstrap.exportCatalog"), suggestedName: SUGGESTED_NAME });
      } catch {
        // No save dialog here (a browser): the catalogue's text becomes a download.
        const text = await api.serializeBootstrapCatalog<string>();
        downloadFile(text, SUGGESTED_NAME, "application/json");
        return { kind: "text", text: t("bootstrap.exportedRecords", { count: catalogRecordCount(text) }) };
      }
      if (path === null) {
        return null;
      }
      const count = await api.exportBootstrapCatalog<number>(path);
      return { kind: "text", text: t("bootstrap.exportedRecords", { count: Number(count) || 0 }) };
    });

  const importCatalog = () =>
    run("import", async () => {
      let path: string | null;
      try {
        path = await invoke<string | null>("shell:dialog_open", { title: t("bootstrap.importCatalog") });
      } catch {
        // No open dialog here: the browser picks the file and the page sends its text.
        fileInput.current?.click();
        return null;
      }
      return path === null ? null : merged(await api.importBootstrapCatalog<CatalogMergeResult>(path));
    });

  const importPicked = (file: File | undefined) => {
    if (!file) {
      return;
    }
    void run("import", async () => {
      if (file.size > MAX_CATALOG_BYTES) {
        return { kind: "text", text: t("bootstrap.actionFailed"), error: true };
      }
      return merged(await api.importBootstrapCatalogText<CatalogMergeResult>(await file.text()));
    });
  };

  const askAll = () =>
    run("peers", async () => {
      const results = await api.requestBootstrapCatalogFromConnectedPeers<CatalogPeerResult[]>();
      const list = Array.isArray(results) ? results : [];
      if (list.some((r) => r.stats)) props.onMerged?.();
      return { kind: "peers", results: list };
    });

  const askOne = (peerId: string) =>
    run("peer:" + peerId, async () => {
      try {
        const stats = await api.requestBootstrapCatalogFromPeer<CatalogMergeResult>(peerId);
        props.onMerged?.();
        return { kind: "peers", results: [{ peer_id: peerId, stats, error: null }] };
      } catch (e) {
        // The peer's own refusal is its line of the result, as for all peers.
        const message = e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string" ? (e as { message: string }).message : null;
        if (message === null || e instanceof Error) throw e;
        return { kind: "peers", results: [{ peer_id: peerId, stats: null, error: message }] };
      }
    });

  return (
    <SettingsSection title={t("bootstrap.catalogTitle")} className="catalogue-section" testId="catalogue-section">
      <p className="hint">{t("bootstrap.learnedWarning")}</p>
      <div className="button-row">
        <button type="button" data-testid="catalog-export" disabled={busy !== null} onClick={() => void exportCatalog()}>
          {busy === "export" ? t("common.loading") : t("bootstrap.exportCatalog")}
        </button>
        <button type="button" data-testid="catalog-import" disabled={busy !== null} onClick={() => void importCatalog()}>
          {busy === "import" ? t("common.loading") : t("bootstrap.importCatalog")}
        </button>
        <button type="button" data-testid="catalog-ask-all" disabled={busy !== null} onClick={() => void askAll()}>
          {busy === "peers" ? t("common.loading") : t("bootstrap.requestFromPeers")}
        </button>
      </div>
      <input
        ref={fileInput}
        type="file"
        accept=".json,application/json"
        hidden
        data-testid="catalog-file-input"
        onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = "";
          importPicked(file);
        }}
      />
      {props.connectedPeerIds.length > 0 && (
        <ul className="catalog-peers" data-testid="catalog-peers">
          {props.connectedPeerIds.map((peer) => (
            <li key={peer} className="catalog-peer">
              <code className="node-peer-id" title={peer}>
                {shortPeerId(peer, 14, 10)}
              </code>
              <button type="button" data-peer-id={peer} disabled={busy !== null} onClick={() => void askOne(peer)}>
                {busy === "peer:" + peer ? t("common.loading") : t("bootstrap.requestFromPeer")}
              </button>
            </li>
          ))}
        </ul>
      )}
      {outcome?.kind === "text" && (
        <p className={outcome.error ? "error inline" : "hint"} role="status" data-testid="catalog-result">
          {outcome.text}
        </p>
      )}
      {outcome?.kind === "peers" && <PeerResults t={t} results={outcome.results} />}
    </SettingsSection>
  );
}

function PeerResults({ t, results }: { t: T; results: CatalogPeerResult[] }) {
  if (results.length === 0) {
    return (
      <p className="hint" role="status" data-testid="catalog-result">
        {t("bootstrap.noConnectedPeers")}
      </p>
    );
  }
  return (
    <div role="status" data-testid="catalog-result">
      <p className="hint">{t("bootstrap.peersSummary", { summary: String(results.length) })}</p>
      <ul className="catalog-peer-results">
        {results.map((r) => (
          <li key={r.peer_id} className={r.stats ? "" : "error inline"}>
            <code className="node-peer-id">{shortPeerId(r.peer_id, 14, 10)}</code>: <bdi>{r.stats ? statsText(t, r.stats) : r.error ?? t("bootstrap.actionFailed")}</bdi>
          </li>
        ))}
      </ul>
    </div>
  );
}
