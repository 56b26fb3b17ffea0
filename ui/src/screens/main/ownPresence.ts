// The own connection state of the sidebar's profile tile. "connecting" is a passing state: a
// running node that has reached no peer and no relay for CONNECTING_SETTLE_MS settles on
// "lan", which says what is the case then (only contacts on the local network can be found),
// instead of promising a connection for ever. Any connection turns it "online" at once; losing
// every connection starts the wait again.
import { useEffect, useState } from "react";

export type OwnPresence = "online" | "connecting" | "lan" | "offline";

export const CONNECTING_SETTLE_MS = 30000;

export function useOwnPresence(connected: boolean, running: boolean): OwnPresence {
  const waiting = running && !connected;
  const [settled, setSettled] = useState(false);
  useEffect(() => {
    setSettled(false);
    if (!waiting) {
      return;
    }
    const timer = window.setTimeout(() => setSettled(true), CONNECTING_SETTLE_MS);
    return () => window.clearTimeout(timer);
  }, [waiting]);
  if (connected) {
    return "online";
  }
  if (!running) {
    return "offline";
  }
  return settled ? "lan" : "connecting";
}

// The catalogue key of the state's text.
export function ownPresenceKey(presence: OwnPresence): string {
  return presence === "lan" ? "network.connLanOnly" : "presence." + presence;
}
