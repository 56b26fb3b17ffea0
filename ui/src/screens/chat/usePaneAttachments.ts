// The pane's side of the attachments: the access the file actions get to the list and the
// toast, the send of a chosen file with the quote being answered, the handlers of a message's
// file card, and the forward and local deletion that the message menu's dialogs confirm.
import { useCallback } from "react";
import { logFailed } from "../../app/failures";
import type { AttachmentHandlers } from "./AttachmentCard";
import { deleteLocalFile, type PaneAccess, runAttachmentAction, sendAttachment } from "./attachmentActions";
import { attachmentUsable } from "./attachmentModel";
import { isOptimistic, isOwnMessage, type Message, mergeMessages, replaceMessage } from "./messageModel";
import type { ChatState, LatestCallbacks } from "./useChatState";
import type { PaneOverlays } from "./usePaneOverlays";

type T = (key: string, vars?: Record<string, string | number>) => string;

export function usePaneAttachments(options: { ownKey: string; state: ChatState; overlays: PaneOverlays; callbacks: LatestCallbacks; t: T }) {
  const { ownKey, callbacks, t } = options;
  const { list, current, store, scrollToBottom } = options.state;
  const { quote, setQuote, showToast, setMenu, setViewer, forwarding, setForwarding, setDeletingFile } = options.overlays;

  const pane: PaneAccess = {
    list: () => list.current,
    store,
    currentChat: () => current.current,
    toast: showToast,
    t,
    refresh: () => void callbacks.current.onRefresh().catch(logFailed("full refresh")),
    scrollToBottom,
  };

  const sendFile = (file: File, caption: string) => {
    const id = current.current;
    if (!id) {
      return;
    }
    const quoted = quote?.id ?? null;
    setQuote(null);
    sendAttachment(pane, id, ownKey, file, caption, quoted);
  };

  // The generic file card opens the menu for own messages (failed ones too) and usable files.
  const openCardMenu = useCallback((m: Message, x: number, y: number) => {
    if (m.deleted_at || isOptimistic(m.message_id)) {
      return;
    }
    setMenu({ id: m.message_id, x, y });
  }, []);

  const cardHandlers = (m: Message): AttachmentHandlers => {
    const menuAllowed = isOwnMessage(m, ownKey) || attachmentUsable(m);
    return {
      onReplace: (previousId, next) => store(replaceMessage(list.current, previousId, next)),
      onAppend: (next) => store(mergeMessages(list.current, [next])),
      onToast: (key) => showToast(t(key)),
      onOpenViewer: setViewer,
      onMenu: menuAllowed ? (x, y) => openCardMenu(m, x, y) : undefined,
    };
  };

  const forwardTo = (target: string) => {
    const source = list.current.find((m) => m.message_id === forwarding);
    setForwarding(null);
    if (source) {
      void runAttachmentAction(pane, "forward", source, target);
    }
  };

  const deleteFile = (messageId: string) => deleteLocalFile(pane, messageId).then(() => setDeletingFile(null));

  return { pane, sendFile, cardHandlers, forwardTo, deleteFile };
}
