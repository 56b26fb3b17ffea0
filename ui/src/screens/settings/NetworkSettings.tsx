// The network settings view: how the node is connected with the LAN-only switch and the send
// queue, the outbound proxies and the helper nodes, each in a disclosure whose lists load when
// it opens, and the access bundles of private helper nodes. While the view is shown it polls the
// connected peers and the two lists' sizes every 10 s.
import { useEffect, useState } from "react";
import { api } from "../../api/commands";
import { useT } from "../../app/LocaleProvider";
import type { AppStatus } from "../../app/types";
import type { ConnectionState } from "../main/ownPresence";
import { AccessBundleSection } from "./AccessBundleSection";
import { hasFeature } from "./backendFeatures";
import { type BootstrapNode, BootstrapSection, shownNodeCount } from "./BootstrapSection";
import { NetworkOverview } from "./NetworkOverview";
import { ProxySection } from "./ProxySection";
import { type FrameNav, SettingsAccordion, SettingsView } from "./SettingsFrame";

export const NETWORK_POLL_MS = 10000;

type Props = FrameNav & { status?: AppStatus | null; connection: ConnectionState; onStatusChanged?: () => void };

export function NetworkSettings(props: Props) {
  const t = useT();
  const [count, setCount] = useState(0);
  const [nodeCount, setNodeCount] = useState(0);
  const [connected, setConnected] = useState<string[]>([]);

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
      if (hasFeature("bootstrapNodes")) {
        api
          .listBootstrapNodes<BootstrapNode[]>()
          .then((list) => live && Array.isArray(list) && setNodeCount(shownNodeCount(list)))
          .catch(quiet);
      }
    };
    poll();
    const timer = window.setInterval(poll, NETWORK_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, []);

  return (
    <SettingsView id="network" className="settings-view network-view" title={t("network.title")} subtitle={t("network.subtitle")} showBack={props.showBack} onBack={props.onBack}>
      {hasFeature("networkOverview") && <NetworkOverview status={props.status} connection={props.connection} onStatusChanged={props.onStatusChanged} />}
      {hasFeature("proxies") && (
        <SettingsAccordion sectionId="network.proxy" title={t("proxy.title")} count={count}>
          <ProxySection onCount={setCount} onStatusChanged={props.onStatusChanged} />
        </SettingsAccordion>
      )}
      {hasFeature("bootstrapNodes") && (
        <SettingsAccordion sectionId="network.nodes" title={t("network.bootstrapAndBridges")} count={nodeCount}>
          <BootstrapSection connectedPeerIds={connected} onCount={setNodeCount} onStatusChanged={props.onStatusChanged} />
        </SettingsAccordion>
      )}
      {hasFeature("accessBundles") && <AccessBundleSection />}
    </SettingsView>
  );
}
