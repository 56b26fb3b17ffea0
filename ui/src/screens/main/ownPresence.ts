// The own connection state, worked out once by the main layout and shown by both the sidebar's
// profile tile and the network view's connection line, so that the two never disagree.
//
// "connecting" is a passing state: a running node that has reached no peer and no relay for
// CONNECTING_SETTLE_MS settles on "lan", which says what is the case then (only contacts on the
// local network can be found), instead of promising a connection for ever. Any connection ends
// the wait at once; losing every connection starts it again. The LAN-only policy (from the
// status) is said as such whatever the node has reached.
import { useEffect, useState } from "react";
import type { AppStatus } from "../../app/types";

export type OwnPresence = "online" | "connecting" | "lan" | "offline";

// What the node has: a connection reachable from outside, one through a relay, other peer
// connections, none yet, none after the wait, the LAN-only policy, or no running node.
export type ConnectionState = "direct" | "relay" | "online" | "connecting" | "lan" | "lanOnly" | "offline";

export const CONNECTING_SETTLE_MS = 30000;

// The state for a status, given whether the layout holds the node as connected (the steady flag
// of its peers and relays) and whether the wait for a first connection has run out.
export function connectionState(status: AppStatus | null | undefined, connected: boolean, settled: boolean): ConnectionState {
  if (status?.p2p_node_status !== "running") {
    return "offline";
  }
  if (status.connect_policy === "lan_only") {
    return "lanOnly";
  }
  if (connected) {
    if (status.reachability_status === "public") {
      return "direct";
    }
    return (status.active_relay_reservations ?? 0) > 0 ? "relay" : "online";
  }
  return settled ? "lan" : "connecting";
}

export function useConnectionState(status: AppStatus | null | undefined, connected: boolean): ConnectionState {
  const waiting = status?.p2p_node_status === "running" && !connected;
  const [settled, setSettled] = useState(false);
  useEffect(() => {
    setSettled(false);
    if (!waiting) {
      return;
    }
    const timer = window.setTimeout(() => setSettled(true), CONNECTING_SETTLE_MS);
    return () => window.clearTimeout(timer);
  }, [waiting]);
  return connectionState(status, connected, settled);
}

// The profile tile's word (also its dot's class): every kind of connection is "online".
export function ownPresence(state: ConnectionState): OwnPresence {
  switch (state) {
    case "direct":
    case "relay":
    case "online":
      return "online";
    case "lanOnly":
      return "lan";
    default:
      return state;
  }
}

// The catalogue key of the profile tile's text.
export function ownPresenceKey(presence: OwnPresence): string {
  return presence === "lan" ? "network.connLanOnly" : "presence." + presence;
}

// The catalogue key of the network view's connection line: the kind of route where there is
// one (peer connections that are neither reachable from outside nor relayed are direct).
export function connectionKey(state: ConnectionState): string {
  switch (state) {
    case "direct":
    case "online":
      return "network.connDirect";
    case "relay":
      return "network.connRelay";
    case "lan":
    case "lanOnly":
      return "network.connLanOnly";
    case "connecting":
      return "network.connConnecting";
    case "offline":
      return "network.connOffline";
  }
}
