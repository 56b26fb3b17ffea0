// What changes the open chat from outside the pane: the backend's events for it (transfers, new
// inbound messages, outbound states, ended calls, the member's route), the window coming back
// into view or focus, and on a narrow window the on-screen keyboard resizing the viewport.
import { useEffect, useRef } from "react";
import { subscribe } from "../../api/events";
import { logFailed } from "../../app/failures";
import { textInputFocused } from "../../device/keyboardInset";
import type { ContactData } from "../main/display";
import { applyStates, type CallLogEntry, isPlaceableCall, type Message, mergeCallLog } from "./messageModel";
import type { ChatLoading } from "./useChatLoading";
import type { ChatState, LatestCallbacks } from "./useChatState";

export function useChatEvents(options: {
  chatId: string | null;
  peerId: ContactData["peer_id"];
  narrow: boolean;
  state: ChatState;
  loading: ChatLoading;
  callbacks: LatestCallbacks;
}) {
  const { chatId, peerId, narrow, callbacks } = options;
  const { list, nearBottom, store, scrollToBottom, setCallLog } = options.state;
  const { loadFirstPage, loadTransport, markRead, reloadForTransfer } = options.loading;
  // The full refresh after a change of an outbound message: it outlives a change of chat.
  const refreshTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(refreshTimer.current), []);

  useEffect(() => {
    if (!chatId) {
      return;
    }
    // One reload 750 ms after the last change of the member's route, for this chat only.
    let transportTimer: number | undefined;
    const offs = [
      // Transfer progress and decisions change the messages' attachments, not their states; a
      // stream raises many of these, so the page loads are coalesced.
      subscribe<{ chatId?: string }>("attachment-transfer-changed", (p) => {
        if (p?.chatId === chatId) {
          reloadForTransfer();
        }
      }),
      subscribe<{ chatId?: string }>("inbox-changed", (p) => {
        if (p?.chatId !== chatId) {
          return;
        }
        void markRead();
        const wasNear = nearBottom.current;
        loadFirstPage()
          .then((arrived) => arrived && (wasNear || document.activeElement instanceof HTMLTextAreaElement) && scrollToBottom())
          .catch(logFailed("get_chat_messages_page"));
      }),
      subscribe<{ chatId?: string; messageId?: string; status?: string; deliveryDiagnostic?: Message["delivery_diagnostic"] }>(
        "outbox-changed",
        (p) => {
          if (p?.chatId !== chatId) {
            return;
          }
          void loadTransport();
          if (p.messageId && p.status) {
            const next = applyStates(list.current, [
              { message_id: p.messageId, status: p.status, created_at: "", delivery_diagnostic: p.deliveryDiagnostic ?? null },
            ]);
            if (next !== list.current) {
              store(next);
            }
          }
          window.clearTimeout(refreshTimer.current);
          refreshTimer.current = window.setTimeout(() => callbacks.current.onRefresh().catch(logFailed("full refresh")), 400);
        },
      ),
      subscribe<{ ended?: CallLogEntry | null }>("call-state-changed", (p) => {
        const ended = p?.ended;
        if (!isPlaceableCall(ended) || ended.chat_id !== chatId) {
          return;
        }
        if (nearBottom.current) {
          scrollToBottom();
        }
        setCallLog((log) => mergeCallLog(log, ended));
      }),
      subscribe<{ peerId?: string }>("chat-transport-changed", (p) => {
        if (peerId && p?.peerId === peerId) {
          window.clearTimeout(transportTimer);
          transportTimer = window.setTimeout(() => document.visibilityState !== "hidden" && void loadTransport(), 750);
        }
      }),
    ];
    const onVisible = () => {
      if (document.visibilityState !== "hidden") {
        void markRead();
        void loadTransport();
      }
    };
    const onFocus = () => void markRead();
    document.addEventListener("visibilitychange", onVisible);
    window.addEventListener("focus", onFocus);
    return () => {
      window.clearTimeout(transportTimer);
      offs.forEach((off) => off());
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener("focus", onFocus);
    };
  }, [chatId, peerId, loadFirstPage, loadTransport, markRead, scrollToBottom, store, reloadForTransfer]);

  // On a narrow window an on-screen keyboard resizes or scrolls the visual viewport; the list
  // keeps its bottom in view when it was near it or the user is typing.
  useEffect(() => {
    const view = window.visualViewport;
    if (!narrow || !view) {
      return;
    }
    const keep = () => (nearBottom.current || textInputFocused()) && scrollToBottom();
    view.addEventListener("resize", keep);
    view.addEventListener("scroll", keep);
    return () => {
      view.removeEventListener("resize", keep);
      view.removeEventListener("scroll", keep);
    };
  }, [narrow, scrollToBottom]);
}
