// The open chat's poll: it compares the backend's message states with the list's, and on a
// difference fetches the new messages as a delta (or the first page again where messages were
// deleted), applies the states and keeps the bottom in view for a message that arrived.
import { useEffect, useRef } from "react";
import { api } from "../../api/commands";
import { logFailure } from "../../app/failures";
import { attachmentOf, dropInFlightCopies, inFlightKey, uploadsInFlight } from "./attachmentModel";
import { statesFromOldestLoaded } from "./chatStates";
import {
  applyStates,
  deltaCursor,
  keepAfterDeletion,
  type Message,
  mergeMessages,
  PAGE_SIZE,
  statesShowDeletion,
  statesSignature,
} from "./messageModel";
import type { ChatState } from "./useChatState";

export function useChatPolling(chatId: string | null, narrow: boolean, state: ChatState, markRead: () => Promise<void>) {
  const { list, current, hasMore, nearBottom, textsSending, store, scrollToBottom, listSignature } = state;
  const polling = useRef(false);
  useEffect(() => {
    if (!chatId) {
      return;
    }
    const poll = async () => {
      if (document.visibilityState === "hidden" || polling.current) {
        return;
      }
      polling.current = true;
      try {
        // A long chat has far more states than loaded messages: only the states from the oldest
        // loaded message on can differ from what the list shows.
        const asked = list.current;
        const rows = await statesFromOldestLoaded(chatId, asked);
        if (current.current !== chatId) {
          return;
        }
        const sig = statesSignature(rows);
        if (sig === listSignature()) {
          return;
        }
        const old = list.current;
        let next = old;
        if (statesShowDeletion(asked, rows)) {
          const page = await api.getChatMessagesPage<Message[]>(chatId, null, PAGE_SIZE);
          hasMore.current = page.length >= PAGE_SIZE;
          // Only optimistic copies still on their way stay; a failed text is unknown to the backend.
          const sending = (m: Message) => {
            const a = attachmentOf(m);
            return textsSending.current.has(m.message_id) || (!!a && uploadsInFlight.has(inFlightKey(m.chat_id, a.file_name, a.size_bytes)));
          };
          next = keepAfterDeletion(mergeMessages(list.current, dropInFlightCopies(page)), asked, rows, sending);
        } else {
          const cursor = deltaCursor(old);
          let fetched: Message[] = [];
          if (cursor) {
            fetched = await api.getChatMessagesDelta<Message[]>(chatId, cursor);
          } else if (rows.length) {
            fetched = await api.getChatMessagesPage<Message[]>(chatId, null, PAGE_SIZE);
            hasMore.current = fetched.length >= PAGE_SIZE;
          }
          // Merged into the list as it is now: an edit, a deletion or a send made while the
          // request ran is kept.
          next = fetched.length ? mergeMessages(list.current, dropInFlightCopies(fetched)) : list.current;
        }
        if (current.current !== chatId) {
          return;
        }
        next = applyStates(next, rows);
        const ids = new Set(old.map((m) => m.message_id));
        const arrived = next.length > old.length && next.some((m) => m.direction === "inbound" && !ids.has(m.message_id));
        if (arrived && (nearBottom.current || document.activeElement instanceof HTMLTextAreaElement)) {
          scrollToBottom();
        }
        store(next);
        if (arrived) {
          void markRead();
        }
      } catch (e) {
        // The next poll tries again.
        logFailure("chat poll", e);
      } finally {
        polling.current = false;
      }
    };
    const id = window.setInterval(() => void poll(), narrow ? 9000 : 6000);
    return () => window.clearInterval(id);
  }, [chatId, narrow, store, scrollToBottom, markRead, listSignature]);
}
