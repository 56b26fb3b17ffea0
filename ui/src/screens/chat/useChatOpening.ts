// Opening a chat: which chat the pane draws while the layout's selection catches up with a pick,
// the first page drawn in the same render as the chat when it is already there, and what an
// opening then loads (the first page otherwise, the call log, the read mark, the transport).
import { type MutableRefObject, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { api } from "../../api/commands";
import { logFailed, logFailure } from "../../app/failures";
import { nextFrames } from "../../components/frames";
import type { ChatRowData } from "../main/display";
import { dropInFlightCopies } from "./attachmentModel";
import type { FirstPageStarts } from "./firstPage";
import { type CallLogEntry, isPlaceableCall, type Message, mergeMessages, PAGE_SIZE } from "./messageModel";
import type { ChatLoading } from "./useChatLoading";
import { type ChatState, LOADING, OPENING_OVERSCAN, SCROLL_OVERSCAN } from "./useChatState";

type T = (key: string, vars?: Record<string, string | number>) => string;

type PickedChat = { row: ChatRowData; over: string | null };

// A chat picked in the list is drawn here as soon as its page is there, before the layout's
// selection (and so `layoutChat`) follows a frame later; it stands only while `layoutChat` is
// still the one it was drawn over.
export function usePickedChat(layoutChat: ChatRowData | null) {
  const [picked, setPicked] = useState<PickedChat | null>(null);
  const standing = !!picked && picked.over === (layoutChat?.id ?? null);
  if (picked && !standing) {
    // The layout moved (to the picked chat or elsewhere): `layoutChat` holds again.
    setPicked(null);
  }
  const chat = standing ? picked!.row : layoutChat;
  return { chat, setPicked };
}

// A newly picked chat whose first page has already arrived is drawn with it in this render:
// the header and the rows come in one commit, rather than an empty list first and the rows
// one render later once the open effect has read the same answer. `closeOpened` closes what the
// previous chat left open (its quote, menus, dialogs, viewer, error) in the same update as the
// change of chat, so that no frame shows it over the new chat; like `openWithPage`, it may only
// call state setters.
export function useFirstPageOpening(options: {
  chatId: string | null;
  layoutChatId: string | null;
  firstPages: FirstPageStarts | undefined;
  state: ChatState;
  setPicked: (picked: PickedChat | null) => void;
  closeOpened: () => void;
}) {
  const { chatId, firstPages, state, setPicked, closeOpened } = options;
  const [openedChat, setOpenedChat] = useState(chatId);
  const drawnFromPick = useRef<string | null>(null);
  // Only refs and state setters: the pick listener below keeps the first render's copy.
  const openWithPage = (id: string, ready: Message[]) => {
    const first = mergeMessages(
      state.list.current.filter((m) => m.chat_id === id),
      dropInFlightCopies(ready),
    );
    drawnFromPick.current = id;
    state.listChat.current = id;
    state.hasMore.current = ready.length >= PAGE_SIZE;
    state.nearBottom.current = true;
    state.follow.current = true;
    state.list.current = first;
    state.setMessages(first);
    state.setTransport(LOADING);
    state.setOverscan(OPENING_OVERSCAN);
  };
  if (openedChat !== chatId) {
    setOpenedChat(chatId);
    closeOpened();
    const ready = chatId ? (firstPages?.ready(chatId) ?? null) : null;
    if (chatId && ready) {
      openWithPage(chatId, ready);
    }
  }

  const shownChatId = useRef(options.layoutChatId);
  shownChatId.current = options.layoutChatId;
  useEffect(
    () =>
      firstPages?.onShow((row) => {
        if (!row) {
          setPicked(null);
          return false;
        }
        const ready = firstPages?.ready(row.id) ?? null;
        if (!ready) {
          return false;
        }
        // The chat and its page in one update, so that the pane's render is not started over
        // for the page.
        flushSync(() => {
          setPicked({ row, over: shownChatId.current });
          setOpenedChat(row.id);
          closeOpened();
          openWithPage(row.id, ready);
        });
        return true;
      }),
    [firstPages],
  );
  return { openedChat, drawnFromPick };
}

// What an opening loads: the first page unless the pick drew it, then the call log and the read
// mark once the opening's frame is painted, and the transport (later on a narrow window).
export function useOpeningLoads(options: {
  chatId: string | null;
  drawnFromPick: MutableRefObject<string | null>;
  firstPages: FirstPageStarts | undefined;
  state: ChatState;
  loading: ChatLoading;
  narrow: boolean;
  errorForChat: (id: string, text: string) => void;
  t: T;
}) {
  const { chatId, drawnFromPick, state, narrow, errorForChat, t } = options;
  const { list, store, scrollToBottom, setTransport, overscan, setOverscan } = state;
  const { loadFirstPage, markRead, loadTransport } = options.loading;
  useEffect(() => {
    const drawn = chatId !== null && drawnFromPick.current === chatId;
    drawnFromPick.current = null;
    if (!drawn) {
      store([]);
      state.listChat.current = chatId;
      state.hasMore.current = false;
      state.nearBottom.current = true;
      state.follow.current = true;
    }
    if (state.transport !== LOADING) {
      setTransport(LOADING);
    }
    if (!chatId) {
      return;
    }
    let live = true;
    const started = options.firstPages?.take(chatId) ?? null;
    if (overscan !== OPENING_OVERSCAN) {
      setOverscan(OPENING_OVERSCAN);
    }
    // A page drawn in the first render is not asked for or merged again.
    const loaded = drawn ? Promise.resolve(false) : loadFirstPage(started, true);
    loaded
      .then(() => {
        if (live) {
          scrollToBottom();
          // The margin rows come once the visible ones are painted.
          requestAnimationFrame(() => live && setOverscan(SCROLL_OVERSCAN));
        }
      })
      .catch((e) => {
        logFailure("get_chat_messages_page", e);
        setOverscan(SCROLL_OVERSCAN);
        if (live) {
          store(list.current.filter((m) => m.chat_id === chatId));
          // The chat is not empty, its messages did not load: the error line says so.
          errorForChat(chatId, t("common.actionFailed"));
        }
      });
    const timer = window.setTimeout(() => {
      void nextFrames().then(() => {
        if (!live) {
          return;
        }
        api
          .listCallLog<CallLogEntry[]>(chatId, 30)
          .then((log) => live && state.setCallLog(log.filter((c) => isPlaceableCall(c) && c.chat_id === chatId)))
          .catch(logFailed("list_call_log"));
        void markRead();
      });
    }, 0);
    const transportTimer = window.setTimeout(() => void nextFrames().then(() => (live ? loadTransport() : undefined)), narrow ? 550 : 0);
    return () => {
      live = false;
      window.clearTimeout(timer);
      window.clearTimeout(transportTimer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chatId]);
}
