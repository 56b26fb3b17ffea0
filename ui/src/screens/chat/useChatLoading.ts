// What the pane asks the backend about the open chat: the read mark, the transport summary, the
// newest page (merged into the list) and the older pages as the list is scrolled up. An answer
// that comes once another chat is open is dropped.
import { useCallback, useMemo, useRef } from "react";
import { flushSync } from "react-dom";
import { api } from "../../api/commands";
import { invoke } from "../../api/transport";
import { logFailed, logFailure } from "../../app/failures";
import { dropInFlightCopies } from "./attachmentModel";
import { coalescing } from "./coalesce";
import { isOptimistic, type Message, mergeMessages, PAGE_SIZE } from "./messageModel";
import type { ChatState, LatestCallbacks } from "./useChatState";

const NEAR_BOTTOM_PX = 48;
const OLDER_AT_PX = 160;

export type ChatLoading = ReturnType<typeof useChatLoading>;

export function useChatLoading(state: ChatState, markReadActive: boolean, callbacks: LatestCallbacks) {
  const { list, current, hasMore, nearBottom, follow, scroller, store, setTransport } = state;
  const olderRunning = useRef(false);
  // The chat whose transport request is running: a second request for the same chat is not
  // sent, while a newly opened chat asks for its own at once.
  const transportRunning = useRef<string | null>(null);
  const markReadRef = useRef(markReadActive);
  markReadRef.current = markReadActive;

  const markRead = useCallback(async () => {
    const id = current.current;
    if (!id || !markReadRef.current || document.visibilityState === "hidden") {
      return;
    }
    try {
      await api.markChatOpened(id);
      callbacks.current.onChatRead(id);
    } catch (e) {
      // The next opening marks it again.
      logFailure("mark_chat_opened", e);
    }
  }, []);

  const loadTransport = useCallback(async () => {
    const id = current.current;
    if (!id || transportRunning.current === id || document.visibilityState === "hidden") {
      return;
    }
    transportRunning.current = id;
    try {
      const summary = await api.getChatTransport<{ channel_state?: string }>(id);
      if (current.current === id) {
        setTransport({ loadState: "ready", channelState: summary?.channel_state ?? null });
      }
    } catch (e) {
      logFailure("get_chat_transport", e);
      if (current.current === id) {
        setTransport({ loadState: "error", channelState: null });
      }
    } finally {
      if (transportRunning.current === id) {
        transportRunning.current = null;
      }
    }
  }, []);

  // The first page merged into the list; true when a new inbound message came with it.
  // `started` is the page already asked for when the chat was picked; `now` draws the answer in
  // the task that receives it rather than after the next frame.
  const loadFirstPage = useCallback(
    async (started?: Promise<Message[]> | null, now = false): Promise<boolean> => {
      const id = current.current;
      if (!id) {
        return false;
      }
      const page = await (started ?? api.getChatMessagesPage<Message[]>(id, null, PAGE_SIZE));
      if (current.current !== id) {
        return false;
      }
      hasMore.current = page.length >= PAGE_SIZE;
      const before = new Set(list.current.map((m) => m.message_id));
      const next = mergeMessages(
        list.current.filter((m) => m.chat_id === id),
        dropInFlightCopies(page),
      );
      if (now) {
        flushSync(() => store(next));
      } else {
        store(next);
      }
      return next.some((m) => m.direction === "inbound" && !before.has(m.message_id));
    },
    [store],
  );

  const reloadForTransfer = useMemo(() => coalescing(() => loadFirstPage(), logFailed("get_chat_messages_page")), [loadFirstPage]);

  const loadOlder = useCallback(async () => {
    const id = current.current;
    const oldest = list.current.find((m) => m.chat_id === id && !isOptimistic(m.message_id));
    const el = scroller.current;
    if (!id || !oldest || !el || olderRunning.current || !hasMore.current) {
      return;
    }
    olderRunning.current = true;
    const height = el.scrollHeight;
    try {
      // The oldest message's id as well as its time, so that messages of the same display
      // time on both sides of the page boundary are neither skipped nor repeated.
      const page = (await invoke("get_chat_messages_page", {
        chatId: id,
        beforeCreatedAt: oldest.display_at,
        beforeMessageId: oldest.message_id,
        limit: PAGE_SIZE,
      })) as Message[];
      if (current.current !== id) {
        return;
      }
      hasMore.current = page.length >= PAGE_SIZE;
      if (page.length) {
        store(mergeMessages(list.current, dropInFlightCopies(page)));
        requestAnimationFrame(() => {
          const node = scroller.current;
          if (node) {
            node.scrollTop += node.scrollHeight - height;
          }
        });
      }
    } catch (e) {
      // Scrolling up again retries.
      logFailure("get_chat_messages_page", e);
    } finally {
      olderRunning.current = false;
    }
  }, [store]);

  const onScroll = useCallback(
    (el: HTMLDivElement) => {
      const gap = el.scrollHeight - el.scrollTop - el.clientHeight;
      nearBottom.current = gap <= NEAR_BOTTOM_PX;
      follow.current = gap <= 2;
      if (el.scrollTop <= OLDER_AT_PX) {
        void loadOlder();
      }
    },
    [loadOlder],
  );

  return { markRead, loadTransport, loadFirstPage, reloadForTransfer, onScroll };
}
