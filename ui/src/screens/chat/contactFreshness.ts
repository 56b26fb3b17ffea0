// Keeps the open chat's contact fresh while the chat is open: a verified contact's presence is
// asked for when its chat has been drawn (and again when the contact, its peer id or its trust state
// changes), and the lists are refreshed a little later so the header shows the answer; a verified
// contact's avatar and profile card are synchronised once per contact this pane opens, shortly
// after the opening so that they do not compete with the chat's first page. Failures are left
// alone: the header keeps what it had.
import { useEffect, useRef } from "react";
import { api } from "../../api/commands";
import { nextFrames } from "../../components/frames";
import type { ChatRowData, ContactData } from "../main/display";

// After a presence answer, the wait before the lists are refreshed to show it.
export const PRESENCE_REFRESH_DELAY_MS = 1500;
// After a chat opens, the wait before its contact's avatar and profile card are synchronised.
export const PROFILE_SYNC_DELAY_MS = 1200;

export function useContactFreshness(chat: ChatRowData | null, contact: ContactData | null, onRefresh: () => Promise<void>) {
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
            timer = window.setTimeout(() => void refresh.current().catch(() => {}), PRESENCE_REFRESH_DELAY_MS);
          }
        },
        () => {},
      );
    });
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [presenceContact, peerId]);

  // The contact last synchronised by this pane and the synchronisation still waiting, if any: a
  // new one replaces a waiting one, while opening a chat without a verified contact leaves it
  // to run (that contact is remembered as synchronised).
  const synced = useRef<string | null>(null);
  const pendingSync = useRef(0);
  const syncContact = chat && !chat.is_self_chat && verified ? contact.local_id : null;
  useEffect(() => {
    if (!syncContact || syncContact === synced.current) {
      return;
    }
    synced.current = syncContact;
    window.clearTimeout(pendingSync.current);
    pendingSync.current = window.setTimeout(() => {
      pendingSync.current = 0;
      void api.syncPeerAvatarForContact(syncContact).catch(() => {});
      void api.syncPeerProfileCardForContact(syncContact).catch(() => {});
    }, PROFILE_SYNC_DELAY_MS);
  }, [syncContact]);
  useEffect(() => () => window.clearTimeout(pendingSync.current), []);
}
