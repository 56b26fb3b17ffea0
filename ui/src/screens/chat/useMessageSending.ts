// Sending from the composer and retrying: a text shows at once as an optimistic message that
// the stored one replaces, or that is marked failed when the backend refuses it; a file goes to
// the attachments' send; a failed message is queued again from its status icon.
import { useCallback, useRef } from "react";
import { api } from "../../api/commands";
import { isDiskFull } from "../../api/errors";
import { logFailed, logFailure } from "../../app/failures";
import { nextFrames } from "../../components/frames";
import { sizeText } from "./attachmentModel";
import { type Message, mergeMessages, replaceMessage } from "./messageModel";
import type { ChatState } from "./useChatState";
import type { PaneOverlays } from "./usePaneOverlays";

type T = (key: string, vars?: Record<string, string | number>) => string;

export function useMessageSending(options: {
  ownKey: string;
  state: ChatState;
  overlays: PaneOverlays;
  sendFile: (file: File, caption: string) => void;
  markRead: () => Promise<void>;
  onRefresh: () => Promise<void>;
  t: T;
}) {
  const { ownKey, sendFile, markRead, onRefresh, t } = options;
  const { list, current, textsSending, store, scrollToBottom } = options.state;
  const { quote, setQuote, showToast } = options.overlays;

  // Whether the text was handed over; a refused one is said so, and the composer gets it back.
  const sendText = async (text: string): Promise<boolean> => {
    const id = current.current;
    if (!id) {
      return false;
    }
    const stamp = new Date().toISOString();
    const optimisticId = "optimistic-" + Date.now();
    const optimistic: Message = {
      message_id: optimisticId,
      local_id: optimisticId,
      chat_id: id,
      sender_public_key: ownKey,
      direction: "outbound",
      text,
      status: "pending",
      // Not known before the backend stores it; the stored message replaces this copy.
      protocol_version: "",
      envelope_version: 1,
      crypto_suite_version: "",
      created_at: stamp,
      display_at: stamp,
      quote: quote ? { message_id: quote.id, excerpt: quote.excerpt, author_public_key: "" } : null,
    };
    const quoted = quote?.id ?? null;
    textsSending.current.add(optimisticId);
    store(mergeMessages(list.current, [optimistic]));
    setQuote(null);
    scrollToBottom();
    await nextFrames();
    try {
      const saved = await api.sendMessage<Message>(id, text, quoted).finally(() => textsSending.current.delete(optimisticId));
      if (current.current !== id) {
        return true;
      }
      store(replaceMessage(list.current, optimisticId, saved));
      scrollToBottom();
      void markRead();
      onRefresh().catch(logFailed("full refresh"));
      return true;
    } catch (e) {
      if (current.current === id) {
        store(list.current.map((m) => (m.message_id === optimisticId ? { ...m, status: "failed" } : m)));
        showToast(t(isDiskFull(e) ? "chat.diskFull" : "chat.sendFailed"));
      }
      return false;
    }
  };

  // The composer's callbacks stay the same objects from render to render; they call the latest
  // handlers.
  const composerHandlers = useRef({ sendText, sendFile });
  composerHandlers.current = { sendText, sendFile };
  const onComposerSend = useCallback((text: string) => composerHandlers.current.sendText(text), []);
  const onComposerFile = useCallback((file: File, caption: string) => composerHandlers.current.sendFile(file, caption), []);
  const clearQuote = useCallback(() => setQuote(null), []);
  const onTooLarge = useCallback(
    (limit: number) => showToast(t("attachments.tooLarge", { size: sizeText(limit, true) })),
    [showToast, t],
  );

  const retry = useCallback(
    async (m: Message) => {
      store(list.current.map((o) => (o.message_id === m.message_id ? { ...o, status: "pending" } : o)));
      try {
        await api.retryMessage(m.message_id);
      } catch (e) {
        logFailure("retry_message", e);
        // Nothing was queued again: the message shows its failure rather than a spinner that
        // nothing would ever stop.
        store(list.current.map((o) => (o.message_id === m.message_id && o.status === "pending" ? { ...o, status: m.status } : o)));
        showToast(t("messageStatus.retryFailed"));
      }
      onRefresh().catch(logFailed("full refresh"));
    },
    [store, showToast, t, onRefresh],
  );
  // The same object for every row, so that a row is not drawn again for a new retry handler.
  const retryRef = useRef(retry);
  retryRef.current = retry;
  const onRetry = useCallback((m: Message) => void retryRef.current(m), []);

  return { onComposerSend, onComposerFile, clearQuote, onTooLarge, onRetry };
}
