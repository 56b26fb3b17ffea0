// The settings views the main panel can show, in the order the menu drawer lists them, and the
// one component that picks the view for an id. A view joins the list once its backend exists.
import type { LayoutProps } from "../../app/layoutProps";
import type { AppStatus, MyProfile, NotificationPrefs } from "../../app/types";
import type { MenuIconName } from "../../components/menuIcons";
import type { ConnectionState } from "../main/ownPresence";
import { hasFeature } from "./backendFeatures";
import { DevicesSettings } from "./DevicesSettings";
import { InterfaceSettings } from "./InterfaceSettings";
import { NetworkSettings } from "./NetworkSettings";
import { NotificationSettings } from "./NotificationSettings";
import { ProfilePage } from "./ProfilePage";
import { SecuritySettings } from "./SecuritySettings";
import type { FrameNav } from "./SettingsFrame";
import { isInsideShell } from "../../api/transport";

export type SettingsViewId = "profile" | "devices" | "notifications" | "network" | "interface" | "security";

// The backup format this program writes, part of a backup file's suggested name.
const BACKUP_FORMAT_VERSION = 2;

// The drawer's entries after Profile and Contacts; the profile view is opened by its own entry
// and by the sidebar's profile tile.
export const SETTINGS_ENTRIES: { id: Exclude<SettingsViewId, "profile">; label: string; icon: MenuIconName }[] = [
  ...(hasFeature("security") ? [{ id: "security" as const, label: "menu.security", icon: "lock" as const }] : []),
  ...(hasFeature("notificationPrefs") ? [{ id: "notifications" as const, label: "menu.notifications", icon: "bell" as const }] : []),
  ...(hasFeature("devices") ? [{ id: "devices" as const, label: "menu.devices", icon: "devices" as const }] : []),
  ...(hasFeature("proxies") || hasFeature("accessBundles") ? [{ id: "network" as const, label: "menu.network", icon: "network" as const }] : []),
  ...(hasFeature("uiPrefs") ? [{ id: "interface" as const, label: "menu.interface", icon: "sliders" as const }] : []),
];

type Props = FrameNav & {
  view: SettingsViewId;
  profile: MyProfile;
  onRefreshProfile: () => Promise<void>;
  sounds: LayoutProps["ringtone"];
  onNotificationPrefsChanged: (prefs: NotificationPrefs) => void;
  // The application status the network view shows, and its refresh after a change there.
  status: AppStatus;
  // The own connection state the sidebar shows too.
  connection: ConnectionState;
  onStatusChanged: () => void;
};

export function SettingsPage(props: Props) {
  const nav = { showBack: props.showBack, onBack: props.onBack };
  switch (props.view) {
    case "profile":
      return <ProfilePage {...nav} profile={props.profile} onRefreshProfile={props.onRefreshProfile} />;
    case "devices":
      return <DevicesSettings {...nav} />;
    case "notifications":
      return <NotificationSettings {...nav} sounds={props.sounds} onPrefsChanged={props.onNotificationPrefsChanged} />;
    case "network":
      return <NetworkSettings {...nav} status={props.status} connection={props.connection} onStatusChanged={props.onStatusChanged} />;
    case "interface":
      return <InterfaceSettings {...nav} />;
    case "security":
      // An import locks the profile and the program restarts; the page starts over with it.
      return <SecuritySettings {...nav} profileName={props.profile.display_name} formatVersion={BACKUP_FORMAT_VERSION} onImported={() => isInsideShell() && window.location.reload()} />;
  }
}
