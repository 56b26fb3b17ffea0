// The network settings view: the sections about how this device reaches the network.
import { useT } from "../../app/LocaleProvider";
import { AccessBundleSection } from "./AccessBundleSection";
import { type FrameNav, SettingsView } from "./SettingsFrame";

export function NetworkSettings(props: FrameNav) {
  const t = useT();
  return (
    <SettingsView id="network" title={t("menu.network")} showBack={props.showBack} onBack={props.onBack}>
      <AccessBundleSection />
    </SettingsView>
  );
}
