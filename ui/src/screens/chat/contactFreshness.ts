// Keeps the open chat's contact fresh while the chat is open: a verified contact's presence is
// asked for when its chat has been drawn (and again when the contact, its peer id or its trust state
// changes), and the lists are refreshed a little later so the header shows the answer. Failures
// are left alone: the header keeps what it had.
import { useEffect, useRef } from "react";
import { api } from "../../api/commands";
import { logFailed } from "../../app/failures";
import { nextFrames } from "../../components/frames";
import type { ContactData } from "../main/display";

// After a presence answer, the wait before the lists are refreshed to show it.
export const PRESENCE_REFRESH_DELAY_MS = 1500;

export function useContactFreshness(contact: ContactData | null, onRefresh: () => Promise<void>) {
  const refresh = useRef(onRefresh);
  refresh.current = onRefresh;

  const verified = !!contact && contact.trust_status === "verified";
  const presenceContact = verified ? contact.local_id : null;
  const peerId = contact?.peer_id ?? null;
  useEffect(() => {
    if (!presenceContact) {
      return;
    }
    let live = true;
    let timer = 0;
    // Asked once the opening's frame is painted, as the pane's own follow-up commands are.
    void nextFrames().then(() => {
      if (!live) {
        return;
      }
      api.refreshContactPresence(presenceContact).then(
        () => {
          if (live) {
            timer = window.setTimeout(() => void refresh.current().catch(logFailed("full refresh")), PRESENCE_REFRESH_DELAY_MS);
          }
        },
        // The header shows the presence it has until the next refresh.
        logFailed("refresh_contact_presence"),
      );
    });
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [presenceContact, peerId]);
}
