// What the pane's menus do: the message menu opens on a message and runs its entries (copy,
// quote, edit, the file actions, forward, delete), the edit and delete dialogs save what they
// confirm, and the header menu's clearing empties the chat's history. An answer that comes once
// another chat is open is not merged into that chat.
import { useCallback } from "react";
import { api } from "../../api/commands";
import { errorCode } from "../../api/errors";
import { logFailed } from "../../app/failures";
import { copyTextToClipboard } from "../../device/clipboard";
import { type PaneAccess, runAttachmentAction } from "./attachmentActions";
import { isOptimistic, isOwnMessage, type Message, quoteExcerpt, replaceMessage } from "./messageModel";
import { hasPresentAttachment, isEditable, type MenuItem } from "./MessageMenu";
import type { ChatState } from "./useChatState";
import type { PaneOverlays } from "./usePaneOverlays";

type T = (key: string, vars?: Record<string, string | number>) => string;

export function useMenuActions(options: {
  ownKey: string;
  state: ChatState;
  overlays: PaneOverlays;
  pane: PaneAccess;
  authorName: (m: Message) => string;
  onRefresh: () => Promise<void>;
  t: T;
}) {
  const { ownKey, pane, authorName, onRefresh, t } = options;
  const { list, current, hasMore, store, setCallLog } = options.state;
  const { showToast, menu, setMenu, setQuote, editing, setEditing, deleting, setDeleting, setForwarding, setDeletingFile, setClearing } =
    options.overlays;

  const isOwn = (m: Message) => isOwnMessage(m, ownKey);
  const editLocked = (m: Message) => list.current.some((o) => o.direction === "inbound" && o.created_at > m.created_at);

  const openMenu = useCallback((m: Message, x: number, y: number) => {
    if (m.deleted_at || isOptimistic(m.message_id) || m.status === "failed") {
      return;
    }
    setMenu({ id: m.message_id, x, y });
  }, []);

  const runMenu = async (action: MenuItem) => {
    const target = list.current.find((m) => m.message_id === menu?.id);
    setMenu(null);
    if (!target) {
      return;
    }
    if (action === "copy") {
      try {
        await copyTextToClipboard(target.text);
        showToast(t("messageMenu.copied"));
      } catch {
        showToast(t("messageMenu.copyFailed"));
      }
    } else if (action === "quote") {
      setQuote({ id: target.message_id, author: authorName(target), excerpt: quoteExcerpt(target.text) });
    } else if (action === "edit") {
      if (!isEditable(target, isOwn(target))) {
        return;
      }
      if (editLocked(target)) {
        showToast(t("messageMenu.editLocked"));
        return;
      }
      setEditing({ id: target.message_id, text: target.text });
    } else if (action === "save" || action === "share" || action === "resend") {
      await runAttachmentAction(pane, action, target);
    } else if (action === "forward") {
      setForwarding(target.message_id);
    } else if (action === "deleteFile") {
      setDeletingFile(target.message_id);
    } else if (action === "delete") {
      if (isOwn(target) && !target.deleted_at && !hasPresentAttachment(target)) {
        setDeleting(target.message_id);
      }
    }
  };

  const saveEdit = async (text: string) => {
    const target = editing;
    if (!target) {
      return;
    }
    if (!text || text === target.text.trim()) {
      setEditing(null);
      return;
    }
    // An answer that comes after a change of chat is the old chat's: it is not merged into the
    // new one, and a dialog opened since for another message stays open.
    const chat = current.current;
    const closeThis = () => setEditing((open) => (open === target ? null : open));
    try {
      const saved = await api.editMessage<Message>(target.id, text);
      if (current.current !== chat) {
        return;
      }
      store(replaceMessage(list.current, target.id, saved));
      closeThis();
      showToast(t("messageMenu.editSaved"));
      onRefresh().catch(logFailed("full refresh"));
    } catch (e) {
      if (current.current !== chat) {
        return;
      }
      if (errorCode(e) === "message_mutation_locked") {
        showToast(t("messageMenu.editLocked"));
        closeThis();
      } else {
        showToast(t("messageMenu.editFailed"));
        throw e;
      }
    }
  };

  const confirmDelete = async () => {
    const id = deleting;
    if (!id) {
      return;
    }
    const chat = current.current;
    try {
      const saved = await api.deleteMessage<Message>(id);
      if (current.current !== chat) {
        return;
      }
      store(replaceMessage(list.current, id, saved));
      setDeleting((open) => (open === id ? null : open));
      showToast(t("messageMenu.deleted"));
      onRefresh().catch(logFailed("full refresh"));
    } catch (e) {
      if (current.current !== chat) {
        return;
      }
      showToast(t("messageMenu.deleteFailed"));
      throw e;
    }
  };

  const clearHistory = async (chatId: string) => {
    try {
      await api.clearChatHistory(chatId);
    } catch (e) {
      showToast(t("chatHeaderMenu.clearFailed"));
      throw e;
    }
    if (current.current === chatId) {
      hasMore.current = false;
      store([]);
      setCallLog([]);
    }
    setClearing(false);
    showToast(t("chatHeaderMenu.clearDone"));
    onRefresh().catch(logFailed("full refresh"));
  };

  return { isOwn, editLocked, openMenu, runMenu, saveEdit, confirmDelete, clearHistory };
}
