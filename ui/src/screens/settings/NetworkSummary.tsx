// The network view's one-line summary of the helper nodes (the stored public and private ones,
// the connected peers, the last node that answered) and the button that asks the node for a
// relay reservation pass at once.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { pageErrorText } from "../../api/errors";
import { useT } from "../../app/LocaleProvider";

export type BootstrapNetworkSummary = {
  connected: boolean;
  public_bootstrap_count: number;
  private_bridge_count: number;
  connected_peers: number;
  last_successful_route: string | null;
};

export function NetworkSummaryLine({ summary }: { summary: BootstrapNetworkSummary }) {
  const t = useT();
  return (
    <p className="hint network-summary" data-testid="network-summary">
      <span className={"node-online-dot" + (summary.connected ? " online" : "")} aria-hidden="true" />{" "}
      <strong>{t(summary.connected ? "bootstrap.networkConnected" : "bootstrap.networkDisconnected")}</strong>
      {" · "}
      {t("bootstrap.networkSummary", { public: summary.public_bootstrap_count, private: summary.private_bridge_count, peers: summary.connected_peers })}
      {summary.last_successful_route && (
        <>
          {" · "}
          {/* A node's name comes from a catalogue, so it is isolated as text of its own direction. */}
          <bdi className="network-last-route">{t("bootstrap.lastSuccessfulRoute", { route: summary.last_successful_route })}</bdi>
        </>
      )}
    </p>
  );
}

// Asks for relay reservations now and says how many attempts the node started.
export function RelayRefresh(props: { onStatusChanged?: () => void }) {
  const t = useT();
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<{ text: string; error: boolean } | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);

  const refresh = async () => {
    setRunning(true);
    setResult(null);
    try {
      const count = await api.forceRelayRefresh<number>();
      if (mounted.current) setResult({ text: t("network.relayRefreshStarted", { count: Number(count) || 0 }), error: false });
    } catch (e) {
      if (mounted.current) setResult({ text: pageErrorText(e, t("bootstrap.actionFailed")), error: true });
    } finally {
      if (mounted.current) setRunning(false);
      props.onStatusChanged?.();
    }
  };

  return (
    <div className="button-row network-relay-refresh">
      <button type="button" data-testid="network-refresh-relays" disabled={running} onClick={() => void refresh()}>
        {running ? t("common.loading") : t("network.refreshRelays")}
      </button>
      {result && (
        <span className={result.error ? "error inline" : "hint"} role="status" data-testid="network-relay-result">
          {result.text}
        </span>
      )}
    </div>
  );
}
