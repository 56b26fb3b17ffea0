// The backend records the shell and the profile screens read.
export type AppStatus = {
  initialized: boolean;
  locked: boolean;
  p2p_node_status?: string;
  failed_outbox_count?: number;
  pending_outbox_count?: number;
  reachability_status?: string;
  // "standard", "lan_only" or "degraded_no_uplink".
  connect_policy?: string;
  connected_peers?: number;
  active_relay_reservations?: number;
  profile_display_name?: string | null;
  proxy?: ProxyState | null;
};

// The outbound proxy in the status: health "down" while the proxy in use does not respond.
export type ProxyState = { enabled: boolean; active_id?: string | null; health: string; outage_id?: number | string };

export type MyProfile = { public_id: string; display_name: string; [member: string]: unknown };
export type Contact = { local_id: string; trust_status?: string; [member: string]: unknown };
export type Chat = { id: string; unread_count?: number; title?: string | null; chat_type?: string };
export type LocalProfile = {
  id: string;
  display_name: string;
  active: boolean;
  [member: string]: unknown;
};
export type RestoreConsentRequest = {
  request_id: string;
  contact_name?: string;
  events?: number;
  bytes?: number;
};
export type NotificationPrefs = { notificationsEnabled?: boolean; [member: string]: unknown };
