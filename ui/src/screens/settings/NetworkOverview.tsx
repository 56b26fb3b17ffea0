// The network view's availability block: how the node is connected and through how many helper
// nodes, a relay refresh, the switch that keeps the program on the local network, and the messages stuck in the send queue with a way to clear
// them.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { pageErrorText } from "../../api/errors";
import { useT } from "../../app/LocaleProvider";
import type { AppStatus } from "../../app/types";
import { MenuIcon } from "../../components/menuIcons";
import { type ConnectionState, connectionKey } from "../main/ownPresence";
import { hasFeature } from "./backendFeatures";
import { type BootstrapNetworkSummary, NetworkSummaryLine, RelayRefresh } from "./NetworkSummary";
import { SwitchRow } from "./SettingsFrame";

type T = ReturnType<typeof useT>;

// `connection` is the layout's own connection state, the one the sidebar shows.
// `summary` is the last helper-node summary the view polled (none before the first answer).
export function NetworkOverview(props: {
  status: AppStatus | null | undefined;
  connection: ConnectionState;
  summary?: BootstrapNetworkSummary | null;
  onStatusChanged?: () => void;
}) {
  const t = useT();
  const [lanOnly, setLanOnly] = useState<boolean | null>(null);
  const [clearing, setClearing] = useState<"closed" | "open" | "running">("closed");
  const [clearError, setClearError] = useState("");
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    api
      .getConnectPolicy<string>()
      .then((policy) => mounted.current && setLanOnly(policy === "lan_only"))
      .catch(() => mounted.current && setLanOnly(false));
    return () => {
      mounted.current = false;
    };
  }, []);

  const switchLanOnly = async (on: boolean) => {
    const before = lanOnly;
    setLanOnly(on);
    try {
      await api.setConnectPolicy(on ? "lan_only" : "standard");
    } catch {
      if (mounted.current) setLanOnly(before);
    }
    props.onStatusChanged?.();
  };

  const clear = async () => {
    setClearError("");
    setClearing("running");
    try {
      await api.clearOutbox();
      if (mounted.current) setClearing("closed");
      props.onStatusChanged?.();
    } catch (e) {
      if (mounted.current) {
        setClearError(pageErrorText(e, t("network.clearOutboxFailed")));
        setClearing("open");
      }
    }
  };

  const pending = props.status?.pending_outbox_count ?? 0;
  return (
    <section className="settings-section network-overview" data-testid="network-overview">
      <h3>{t("network.overview")}</h3>
      <p className="network-connection-line" data-testid="network-connection-line">
        {t("network.connectionLabel")}: <strong>{t(connectionKey(props.connection))}</strong>
      </p>
      {props.summary && <NetworkSummaryLine summary={props.summary} />}
      {hasFeature("networkTools") && <RelayRefresh onStatusChanged={props.onStatusChanged} />}
      <SwitchRow
        label={t("network.preferLanOnly")}
        hint={t("network.lanOnlyHint")}
        checked={lanOnly === true}
        disabled={lanOnly === null}
        testId="network-lan-only"
        onChange={(on) => void switchLanOnly(on)}
      />
      {pending > 0 && (
        <div className="button-row network-stuck-outbox">
          <span className="hint">{t("network.stuckOutboxLine", { count: pending })}</span>
          <button type="button" data-testid="network-clear-stuck" onClick={() => setClearing("open")}>
            <MenuIcon name="clear" /> {t("network.clearStuck")}
          </button>
        </div>
      )}
      {clearing !== "closed" && <ClearQueueDialog t={t} running={clearing === "running"} error={clearError} onCancel={() => setClearing("closed")} onConfirm={() => void clear()} />}
    </section>
  );
}

function ClearQueueDialog(props: { t: T; running: boolean; error: string; onCancel: () => void; onConfirm: () => void }) {
  const { t } = props;
  return (
    <div className="modal-backdrop" onClick={() => !props.running && props.onCancel()}>
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="clear-outbox-title" data-testid="clear-outbox-modal" onClick={(e) => e.stopPropagation()}>
        <h3 id="clear-outbox-title">{t("network.clearOutboxTitle")}</h3>
        <p>{t("network.clearOutboxConfirm")}</p>
        {props.error && <p className="error">{props.error}</p>}
        <div className="modal-actions">
          <button type="button" disabled={props.running} onClick={props.onCancel}>
            {t("common.cancel")}
          </button>
          <button type="button" className="btn-destructive" disabled={props.running} onClick={props.onConfirm}>
            {t("network.clearOutbox")}
          </button>
        </div>
      </div>
    </div>
  );
}
