// The network settings view: how the node is connected with the LAN-only switch and the send
// queue, the outbound proxies, in a disclosure whose lists load when it opens, and the access
// bundles of private helper nodes.
import { useState } from "react";
import { useT } from "../../app/LocaleProvider";
import type { AppStatus } from "../../app/types";
import { AccessBundleSection } from "./AccessBundleSection";
import { hasFeature } from "./backendFeatures";
import { NetworkOverview } from "./NetworkOverview";
import { ProxySection } from "./ProxySection";
import { type FrameNav, SettingsAccordion, SettingsView } from "./SettingsFrame";

type Props = FrameNav & { status?: AppStatus | null; onStatusChanged?: () => void };

export function NetworkSettings(props: Props) {
  const t = useT();
  const [count, setCount] = useState(0);
  return (
    <SettingsView id="network" className="settings-view network-view" title={t("network.title")} subtitle={t("network.subtitle")} showBack={props.showBack} onBack={props.onBack}>
      {hasFeature("networkOverview") && <NetworkOverview status={props.status} onStatusChanged={props.onStatusChanged} />}
      {hasFeature("proxies") && (
        <SettingsAccordion sectionId="network.proxy" title={t("proxy.title")} count={count}>
          <ProxySection onCount={setCount} onStatusChanged={props.onStatusChanged} />
        </SettingsAccordion>
      )}
      {hasFeature("accessBundles") && <AccessBundleSection />}
    </SettingsView>
  );
}
