// The network settings view: how the node is connected with the helper-node summary, a relay
// refresh, the LAN-only switch and the send queue; a connection to an address typed by hand; the
// outbound proxies and the helper nodes, each in a disclosure whose lists load when it opens; the
// node catalogue (exported, imported, asked of connected peers); and the access bundles of
// private helper nodes. While the view is shown it polls the connected peers, the summary and
// the two lists' sizes every 10 s, and at once after an action that may change them.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { useT } from "../../app/LocaleProvider";
import type { AppStatus } from "../../app/types";
import type { ConnectionState } from "../main/ownPresence";
import { AccessBundleSection } from "./AccessBundleSection";
import { hasFeature } from "./backendFeatures";
import { type BootstrapNode, BootstrapSection, shownNodeCount } from "./BootstrapSection";
import { CatalogueSection } from "./CatalogueSection";
import { ManualConnectionSection } from "./ManualConnectionSection";
import { NetworkOverview } from "./NetworkOverview";
import type { BootstrapNetworkSummary } from "./NetworkSummary";
import { ProxySection } from "./ProxySection";
import { type FrameNav, SettingsAccordion, SettingsView } from "./SettingsFrame";

export const NETWORK_POLL_MS = 10000;

type Props = FrameNav & { status?: AppStatus | null; connection: ConnectionState; onStatusChanged?: () => void };

export function NetworkSettings(props: Props) {
  const t = useT();
  const [count, setCount] = useState(0);
  const [nodeCount, setNodeCount] = useState(0);
  const [connected, setConnected] = useState<string[]>([]);
  const [summary, setSummary] = useState<BootstrapNetworkSummary | null>(null);
  // Counts up whenever something outside the node block (a catalogue) may have changed the nodes.
  const [nodesChanged, setNodesChanged] = useState(0);
  const pollNow = useRef<() => void>(() => undefined);

  useEffect(() => {
    let live = true;
    // A failed poll is silent: the view keeps what it showed and the next poll tries again.
    const quiet = () => undefined;
    const poll = () => {
      api
        .getNetworkRoutesStatus<{ connected_peer_ids?: string[] }>()
        .then((routes) => live && setConnected(Array.isArray(routes?.connected_peer_ids) ? routes.connected_peer_ids : []))
        .catch(quiet);
      if (hasFeature("proxies")) {
        api
          .listProxies<unknown[]>()
          .then((list) => live && Array.isArray(list) && setCount(list.length))
          .catch(quiet);
      }
      if (hasFeature("networkTools")) {
        api
          .getBootstrapNetworkSummary<BootstrapNetworkSummary>()
          .then((answer) => live && answer && typeof answer === "object" && setSummary(answer))
          .catch(quiet);
      }
      if (hasFeature("bootstrapNodes")) {
        api
          .listBootstrapNodes<BootstrapNode[]>()
          .then((list) => live && Array.isArray(list) && setNodeCount(shownNodeCount(list)))
          .catch(quiet);
      }
    };
    poll();
    pollNow.current = poll;
    const timer = window.setInterval(poll, NETWORK_POLL_MS);
    return () => {
      live = false;
      pollNow.current = () => undefined;
      window.clearInterval(timer);
    };
  }, []);
  // After an action that changes the connections or the nodes: the status, then a poll at once.
  const changed = () => {
    props.onStatusChanged?.();
    pollNow.current();
  };

  return (
    <SettingsView id="network" className="settings-view network-view" title={t("network.title")} subtitle={t("network.subtitle")} showBack={props.showBack} onBack={props.onBack}>
      {hasFeature("networkOverview") && <NetworkOverview status={props.status} connection={props.connection} summary={summary} onStatusChanged={changed} />}
      {hasFeature("networkTools") && <ManualConnectionSection onConnected={changed} />}
      {hasFeature("proxies") && (
        <SettingsAccordion sectionId="network.proxy" title={t("proxy.title")} count={count}>
          <ProxySection onCount={setCount} onStatusChanged={props.onStatusChanged} />
        </SettingsAccordion>
      )}
      {hasFeature("bootstrapNodes") && (
        <SettingsAccordion sectionId="network.nodes" title={t("network.bootstrapAndBridges")} count={nodeCount}>
          <BootstrapSection connectedPeerIds={connected} reloadKey={nodesChanged} onCount={setNodeCount} onStatusChanged={changed} />
        </SettingsAccordion>
      )}
      {hasFeature("bootstrapCatalog") && (
        <CatalogueSection
          connectedPeerIds={connected}
          onMerged={() => {
            setNodesChanged((n) => n + 1);
            changed();
          }}
        />
      )}
      {hasFeature("accessBundles") && <AccessBundleSection />}
    </SettingsView>
  );
}
