// The settings controls that need backend commands, with the commands each needs, and whether
// this program registers them. A control whose commands the program does not have is not drawn,
// so no button answers with "unknown command". A test compares these flags with the backend's
// command table, so a flag cannot stay behind when a command is added.
export const SETTINGS_FEATURES = {
  profileName: { commands: ["rename_profile"], available: true },
  profileInvite: { commands: ["generate_invite_string"], available: true },
  profileOthers: { commands: ["list_local_profiles", "delete_local_profile", "export_local_profile_backup"], available: true },
  profilePhoto: { commands: ["set_my_avatar_jpeg", "clear_my_avatar"], available: true },
  profileCard: { commands: ["set_my_profile_extensions"], available: true },
  accessBundles: {
    commands: [
      "export_access_bundle",
      "preview_access_bundle",
      "import_access_bundle",
      "import_access_bundle_text",
      "list_access_bundle_imports",
      "remove_access_bundle_import",
    ],
    available: true,
  },
  uiPrefs: { commands: ["get_ui_prefs", "set_ui_prefs", "set_ui_locale"], available: true },
  desktopIntegration: {
    commands: ["get_desktop_integration_prefs", "set_close_to_tray_enabled", "set_autostart_enabled"],
    available: true,
  },
  notificationPrefs: { commands: ["get_notification_prefs", "set_notification_prefs"], available: true },
  security: {
    commands: [
      "change_master_password",
      "set_duress_password",
      "clear_duress_password",
      "get_offline_delivery_enabled",
      "set_offline_delivery_enabled",
      "get_attachment_receive_settings",
      "set_attachment_receive_settings",
      "export_backup",
      "serialize_backup",
      "inspect_backup",
      "inspect_backup_bytes",
      "import_backup",
      "import_backup_bytes",
      "restart_app",
    ],
    available: true,
  },
  devices: {
    commands: [
      "list_own_devices",
      "rename_own_device",
      "set_own_device_enabled",
      "get_device_sync_mode",
      "set_device_sync_mode",
      "begin_device_pairing",
      "cancel_device_pairing",
      "complete_device_pairing",
      "sync_own_device",
    ],
    available: true,
  },
  versionInfo: { commands: ["get_version_info"], available: true },
  updateStatus: { commands: ["get_update_check_status", "set_update_auto_check"], available: true },
  updateCheck: { commands: ["check_app_update"], available: true },
  bootstrapNodes: {
    commands: [
      "list_bootstrap_nodes",
      "probe_bootstrap_node",
      "add_probed_bootstrap_node",
      "add_bootstrap_node",
      "connect_bootstrap_nodes",
      "test_bootstrap_node",
      "block_bootstrap_node",
      "remove_bootstrap_node",
      "get_network_routes_status",
    ],
    available: true,
  },
  networkOverview: { commands: ["get_connect_policy", "set_connect_policy", "clear_outbox"], available: true },
  networkTools: { commands: ["get_bootstrap_network_summary", "force_relay_refresh", "connect_peer"], available: true },
  bootstrapCatalog: {
    commands: [
      "export_bootstrap_catalog",
      "serialize_bootstrap_catalog",
      "import_bootstrap_catalog",
      "import_bootstrap_catalog_text",
      "request_bootstrap_catalog_from_peer",
      "request_bootstrap_catalog_from_connected_peers",
    ],
    available: true,
  },
  nodePassport: { commands: ["fetch_node_passport"], available: true },
  proxies: {
    commands: ["list_proxies", "add_proxy", "update_proxy", "remove_proxy", "parse_proxy_line", "test_proxy", "enable_proxy", "disable_proxy", "get_proxy_status"],
    available: true,
  },
} as const;

export type SettingsFeature = keyof typeof SETTINGS_FEATURES;

export function hasFeature(feature: SettingsFeature): boolean {
  return SETTINGS_FEATURES[feature].available;
}
