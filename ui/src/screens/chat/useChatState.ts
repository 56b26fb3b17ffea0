// The open chat's list as the pane's hooks share it: the messages and ended calls it draws, the
// chat's transport, how many rows are drawn beyond the visible ones, and the refs that timers,
// subscriptions and late answers read, so that they see the list and the chat as they are now
// rather than as they were when they started.
import { type Dispatch, type MutableRefObject, type SetStateAction, useCallback, useRef, useState } from "react";
import type { VirtualListHandle } from "../../components/VirtualList";
import { type CallLogEntry, type Message, statesSignature, type TransportState } from "./messageModel";

export const LOADING: TransportState = { loadState: "loading", channelState: null };
// Rows drawn beyond the visible ones: none for the first paint of a chat, so that opening it
// creates and lays out only what shows, then the full margin for scrolling.
export const OPENING_OVERSCAN = 0;
export const SCROLL_OVERSCAN = 8;

// The layout's callbacks as they are now. They change with every render of the layout; timers
// and subscriptions read them through this, so that they are not rebuilt (and the poll never
// restarted) each time.
export type LatestCallbacks = MutableRefObject<{ onRefresh: () => Promise<void>; onChatRead: (chatId: string) => void }>;

export type ChatState = {
  messages: Message[];
  setMessages: Dispatch<SetStateAction<Message[]>>;
  // The chat's ended calls, newest first.
  callLog: CallLogEntry[];
  setCallLog: Dispatch<SetStateAction<CallLogEntry[]>>;
  transport: TransportState;
  setTransport: Dispatch<SetStateAction<TransportState>>;
  overscan: number;
  setOverscan: Dispatch<SetStateAction<number>>;
  // The messages as they are now, and the chat open now.
  list: MutableRefObject<Message[]>;
  current: MutableRefObject<string | null>;
  hasMore: MutableRefObject<boolean>;
  // The chat whose messages `messages` holds.
  listChat: MutableRefObject<string | null>;
  nearBottom: MutableRefObject<boolean>;
  follow: MutableRefObject<boolean>;
  // Optimistic texts whose send command has not answered yet.
  textsSending: MutableRefObject<Set<string>>;
  scroller: MutableRefObject<HTMLDivElement | null>;
  listHandle: MutableRefObject<VirtualListHandle | null>;
  store: (next: Message[]) => void;
  listSignature: () => string;
  scrollToBottom: () => void;
};

export function useChatState(chatId: string | null): ChatState {
  const [messages, setMessages] = useState<Message[]>([]);
  const [callLog, setCallLog] = useState<CallLogEntry[]>([]);
  const [transport, setTransport] = useState<TransportState>(LOADING);
  const [overscan, setOverscan] = useState(SCROLL_OVERSCAN);

  const list = useRef<Message[]>([]);
  list.current = messages;
  const current = useRef<string | null>(chatId);
  current.current = chatId;
  const hasMore = useRef(false);
  const listChat = useRef<string | null>(chatId);
  const signature = useRef<{ list: Message[] | null; text: string }>({ list: null, text: "" });
  const nearBottom = useRef(true);
  const follow = useRef(true);
  const textsSending = useRef(new Set<string>());
  const scroller = useRef<HTMLDivElement | null>(null);
  const listHandle = useRef<VirtualListHandle | null>(null);

  const store = useCallback((next: Message[]) => {
    list.current = next;
    setMessages(next);
  }, []);
  // The states signature of the list, computed when a poll compares it rather than at every
  // change of a long list.
  const listSignature = useCallback(() => {
    if (signature.current.list !== list.current) {
      signature.current = { list: list.current, text: statesSignature(list.current) };
    }
    return signature.current.text;
  }, []);

  const scrollToBottom = useCallback(() => {
    follow.current = true;
    requestAnimationFrame(() => {
      const el = scroller.current;
      if (el) {
        el.scrollTop = el.scrollHeight;
      }
    });
  }, []);

  return {
    messages,
    setMessages,
    callLog,
    setCallLog,
    transport,
    setTransport,
    overscan,
    setOverscan,
    list,
    current,
    hasMore,
    listChat,
    nearBottom,
    follow,
    textsSending,
    scroller,
    listHandle,
    store,
    listSignature,
    scrollToBottom,
  };
}
