// The chat pane: header and trust banner, the virtualised message list with its loading,
// merging, polling and read marking, the composer, the message menu with its edit and delete
// dialogs, and the attachments: sending files, their cards, their menu actions and the viewer.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { api } from "../../api/commands";
import { errorCode, isDiskFull } from "../../api/errors";
import { subscribe } from "../../api/events";
import { invoke } from "../../api/transport";
import { logFailed, logFailure } from "../../app/failures";
import { useT } from "../../app/LocaleProvider";
import type { MyProfile } from "../../app/types";
import { copyTextToClipboard } from "../../device/clipboard";
import { textInputFocused } from "../../device/keyboardInset";
import { isDesktopHost, useIsNarrowLayout } from "../../device/platform";
import { nextFrames } from "../../components/frames";
import { MenuIcon, type MenuIconName } from "../../components/menuIcons";
import { useRowLongPress } from "../../components/longPress";
import { VirtualList, type VirtualListHandle } from "../../components/VirtualList";
import { useCallButton } from "../call/callContext";
import type { ChatRowData, ContactData } from "../main/display";
import { memberContact } from "../main/display";
import { FloatingMenu } from "../main/FloatingMenu";
import { AttachmentCard, type ViewerRequest } from "./AttachmentCard";
import { deleteLocalFile, type PaneAccess, runAttachmentAction, sendAttachment } from "./attachmentActions";
import { attachmentOf, attachmentUsable, dropInFlightCopies, inFlightKey, sizeText, uploadsInFlight } from "./attachmentModel";
import { ChatHeader, TrustBanner } from "./ChatHeader";
import { ChatStatisticsDialog, ContactProfileDialog } from "./ChatInfoDialogs";
import { useChatRestore } from "./ChatRestore";
import { statesFromOldestLoaded } from "./chatStates";
import { coalescing } from "./coalesce";
import { useContactFreshness } from "./contactFreshness";
import type { FirstPageStarts } from "./firstPage";
import { ForwardDialog } from "./ForwardDialog";
import { MediaViewer } from "./MediaViewer";
import { Composer, type ComposerHandle, type QuoteDraft } from "./Composer";
import { ClearChatDialog, DeleteDialog, DeleteFileDialog, EditDialog } from "./MessageDialogs";
import {
  applyStates,
  buildTimeline,
  type CallLogEntry,
  isCallRow,
  isPlaceableCall,
  mergeCallLog,
  timelineKey,
  type TimelineItem,
  deltaCursor,
  type DisplayState,
  isOptimistic,
  keepAfterDeletion,
  type Message,
  mergeMessages,
  outboundStatus,
  PAGE_SIZE,
  quoteExcerpt,
  replaceMessage,
  reuseRows,
  statesShowDeletion,
  statesSignature,
  type TransportState,
} from "./messageModel";
import { hasPresentAttachment, isEditable, type MenuItem, MessageMenu } from "./MessageMenu";
import { CallEventRow, MessageRow } from "./MessageRow";

type Props = {
  profile: MyProfile;
  chat: ChatRowData | null;
  contacts: ContactData[];
  onRefresh: () => Promise<void>;
  onChatRead: (chatId: string) => void;
  markReadActive: boolean;
  showBack: boolean;
  onBack: () => void;
  // Pages the layout asked for when the user picked a chat.
  firstPages?: FirstPageStarts;
};

const NEAR_BOTTOM_PX = 48;
const OLDER_AT_PX = 160;
// Rows drawn beyond the visible ones: none for the first paint of a chat, so that opening it
// creates and lays out only what shows, then the full margin for scrolling.
const OPENING_OVERSCAN = 0;
// How long a smooth scroll to a far quoted message is given before it is centred exactly, where
// no scrollend event says it ended.
const QUOTE_CENTRE_WAIT_MS = 700;
const SCROLL_OVERSCAN = 8;

const LOADING: TransportState = { loadState: "loading", channelState: null };

// One entry of the chat header menu: picking it closes the menu first.
function HeaderMenuItem(props: {
  action?: string;
  icon: MenuIconName;
  label: string;
  onPick: () => void;
  close: (anchor: null) => void;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      className="chat-context-menu-item"
      data-action={props.action}
      onClick={() => {
        props.close(null);
        props.onPick();
      }}
    >
      <MenuIcon name={props.icon} />
      <span>{props.label}</span>
    </button>
  );
}

export function ChatPane(props: Props) {
  const t = useT();
  const narrow = useIsNarrowLayout();
  // A chat picked in the list is drawn here as soon as its page is there, before the layout's
  // selection (and so `props.chat`) follows a frame later; it stands only while `props.chat` is
  // still the one it was drawn over.
  const [picked, setPicked] = useState<{ row: ChatRowData; over: string | null } | null>(null);
  const standing = !!picked && picked.over === (props.chat?.id ?? null);
  if (picked && !standing) {
    // The layout moved (to the picked chat or elsewhere): `props.chat` holds again.
    setPicked(null);
  }
  const chat = standing ? picked!.row : props.chat;
  const chatId = chat?.id ?? null;
  const ownKey = String(props.profile.public_key ?? "");
  const ownName = props.profile.display_name;
  const contact = chat ? memberContact(chat, props.contacts) : null;
  useContactFreshness(contact, props.onRefresh);

  const [messages, setMessages] = useState<Message[]>([]);
  // The chat's ended calls, newest first.
  const [callLog, setCallLog] = useState<CallLogEntry[]>([]);
  const [transport, setTransport] = useState<TransportState>(LOADING);
  const [toast, setToast] = useState("");
  const [error, setError] = useState("");
  const [quote, setQuote] = useState<QuoteDraft | null>(null);
  const [menu, setMenu] = useState<{ id: string; x: number; y: number } | null>(null);
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [headerMenu, setHeaderMenu] = useState<DOMRect | null>(null);
  const headerMenuButton = useRef<HTMLButtonElement>(null);
  const [profileShown, setProfileShown] = useState<ContactData | null>(null);
  const [statsShown, setStatsShown] = useState<string | null>(null);
  const [clearing, setClearing] = useState(false);
  const [viewer, setViewer] = useState<ViewerRequest | null>(null);
  const [deletingFile, setDeletingFile] = useState<string | null>(null);
  const [forwarding, setForwarding] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [overscan, setOverscan] = useState(SCROLL_OVERSCAN);

  const list = useRef<Message[]>([]);
  list.current = messages;
  const current = useRef<string | null>(chatId);
  current.current = chatId;
  // The error line of a chat's own action: dropped when another chat is open by the time the
  // action answers.
  const errorForChat = (id: string, text: string) => {
    if (current.current === id) {
      setError(text);
    }
  };
  const hasMore = useRef(false);
  // The chat whose messages `messages` holds.
  const listChat = useRef<string | null>(chatId);
  const signature = useRef<{ list: Message[] | null; text: string }>({ list: null, text: "" });
  const nearBottom = useRef(true);
  const follow = useRef(true);
  const olderRunning = useRef(false);
  const polling = useRef(false);
  // The chat whose transport request is running: a second request for the same chat is not
  // sent, while a newly opened chat asks for its own at once.
  const transportRunning = useRef<string | null>(null);
  // Optimistic texts whose send command has not answered yet.
  const textsSending = useRef(new Set<string>());
  const scroller = useRef<HTMLDivElement | null>(null);
  const listHandle = useRef<VirtualListHandle | null>(null);
  const composer = useRef<ComposerHandle | null>(null);
  // Before the new chat is painted.
  useLayoutEffect(() => composer.current?.changeChat(), [chatId]);
  // An opened chat takes the typing at once where a keyboard is at hand; on a phone or in the
  // phone layout the focus would push an on-screen keyboard over the chat, so there it waits
  // for a tap.
  const focusOnOpen = isDesktopHost() && !narrow;
  useEffect(() => {
    if (focusOnOpen) {
      composer.current?.focusField();
    }
  }, [chatId, focusOnOpen]);
  const toastTimer = useRef<number | undefined>(undefined);
  const refreshTimer = useRef<number | undefined>(undefined);
  const markReadRef = useRef(props.markReadActive);
  markReadRef.current = props.markReadActive;
  // The layout's callbacks change with every render of the layout; timers and subscriptions
  // read them through this, so that they are not rebuilt (and the poll never restarted) each time.
  const callbacks = useRef(props);
  callbacks.current = props;

  // A newly picked chat whose first page has already arrived is drawn with it in this render:
  // the header and the rows come in one commit, rather than an empty list first and the rows
  // one render later once the open effect has read the same answer.
  const [openedChat, setOpenedChat] = useState(chatId);
  const drawnFromPick = useRef<string | null>(null);
  // What the previous chat left open (its quote, menus, dialogs, viewer, error) is closed in the
  // same update as the change of chat, so that no frame shows it over the new chat. Setters only,
  // like `openWithPage`.
  const closeOpened = () => {
    setQuote(null);
    setMenu(null);
    setEditing(null);
    setDeleting(null);
    setHeaderMenu(null);
    setProfileShown(null);
    setStatsShown(null);
    setClearing(false);
    setViewer(null);
    setDeletingFile(null);
    setForwarding(null);
    setError("");
    setCallLog([]);
  };
  // Only refs and state setters: the pick listener below keeps the first render's copy.
  const openWithPage = (id: string, ready: Message[]) => {
    const first = mergeMessages(
      list.current.filter((m) => m.chat_id === id),
      dropInFlightCopies(ready),
    );
    drawnFromPick.current = id;
    listChat.current = id;
    hasMore.current = ready.length >= PAGE_SIZE;
    nearBottom.current = true;
    follow.current = true;
    list.current = first;
    setMessages(first);
    setTransport(LOADING);
    setOverscan(OPENING_OVERSCAN);
  };
  if (openedChat !== chatId) {
    setOpenedChat(chatId);
    closeOpened();
    const ready = chatId ? (props.firstPages?.ready(chatId) ?? null) : null;
    if (chatId && ready) {
      openWithPage(chatId, ready);
    }
  }

  const shownChatId = useRef(props.chat?.id ?? null);
  shownChatId.current = props.chat?.id ?? null;
  useEffect(
    () =>
      props.firstPages?.onShow((row) => {
        if (!row) {
          setPicked(null);
          return false;
        }
        const ready = props.firstPages?.ready(row.id) ?? null;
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
    [props.firstPages],
  );

  const showToast = useCallback((text: string) => {
    setToast(text);
    window.clearTimeout(toastTimer.current);
    toastTimer.current = window.setTimeout(() => setToast(""), 2200);
  }, []);
  const chatRestore = useChatRestore(chatId, showToast);
  useEffect(
    () => () => {
      window.clearTimeout(toastTimer.current);
      window.clearTimeout(refreshTimer.current);
    },
    [],
  );

  const callButton = useCallButton({
    chat,
    contact,
    transportLoading: transport.loadState === "loading",
    showToast,
    onRefresh: () => callbacks.current.onRefresh(),
  });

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

  // Opening a chat.
  useEffect(() => {
    const drawn = chatId !== null && drawnFromPick.current === chatId;
    drawnFromPick.current = null;
    if (!drawn) {
      store([]);
      listChat.current = chatId;
      hasMore.current = false;
      nearBottom.current = true;
      follow.current = true;
    }
    if (transport !== LOADING) {
      setTransport(LOADING);
    }
    if (!chatId) {
      return;
    }
    let live = true;
    const started = props.firstPages?.take(chatId) ?? null;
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
          .then((log) => live && setCallLog(log.filter((c) => isPlaceableCall(c) && c.chat_id === chatId)))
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

  useEffect(() => {
    if (!props.showBack) {
      setViewer(null);
    }
  }, [props.showBack]);

  useEffect(() => {
    if (chatId && props.markReadActive) {
      void markRead();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.markReadActive]);

  // Polling of the statuses, with deltas for new messages.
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

  // Events of this chat.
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
        if (contact?.peer_id && p?.peerId === contact.peer_id) {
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
  }, [chatId, contact?.peer_id, loadFirstPage, loadTransport, markRead, scrollToBottom, store, reloadForTransfer]);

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

  // Retry times in the tooltips count down.
  useEffect(() => {
    const id = window.setInterval(() => setNow(Date.now()), 15000);
    return () => window.clearInterval(id);
  }, []);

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

  const contactByKey = useMemo(() => {
    const map = new Map<string, ContactData>();
    for (const c of props.contacts) {
      if (c.public_key) {
        map.set(c.public_key, c);
      }
    }
    return map;
  }, [props.contacts]);

  const authorName = useCallback(
    (m: Message) => {
      if (m.direction === "outbound") {
        return ownName;
      }
      if (chat?.chat_type === "direct" && contact?.display_name) {
        return contact.display_name;
      }
      return contactByKey.get(m.sender_public_key)?.display_name ?? t("chat.unknownSender");
    },
    [ownName, chat?.chat_type, contact, contactByKey, t],
  );
  const quoteAuthor = useCallback(
    (key: string) => (key && key === ownKey ? ownName : contactByKey.get(key)?.display_name ?? t("chat.unknownSender")),
    [ownKey, ownName, contactByKey, t],
  );

  // The list of the previous chat is not drawn again under the new one: a change of chat shows
  // an empty list at once (the open effect then clears the state), so the click that picks a
  // chat does not first redraw the old chat's rows.
  const shownRows = useRef<TimelineItem[]>([]);
  const rows = useMemo(() => {
    // Not while this render is about to be redone for a newly picked chat (the state set above
    // for it shows in the next pass; the old chat's rows are not worth a timeline now).
    const mine = listChat.current === chatId && openedChat === chatId;
    shownRows.current = mine ? reuseRows(shownRows.current, buildTimeline(messages, !!chat?.is_self_chat, callLog)) : [];
    return shownRows.current;
  }, [messages, callLog, chat?.is_self_chat, chatId, openedChat]);

  // One state object per message until the message, the transport or the clock changes, so that
  // a row whose message did not change is not drawn again.
  const statusCache = useMemo(() => new WeakMap<Message, DisplayState>(), [transport, now]);
  const statusOf = useCallback(
    (m: Message): DisplayState => {
      const cached = statusCache.get(m);
      if (cached) {
        return cached;
      }
      let state: DisplayState;
      if (m.direction === "outbound") {
        state = outboundStatus(m, transport, now);
      } else {
        const kinds: Record<string, DisplayState["kind"]> = { pending: "spinner", sent: "sent", delivered: "delivered", read: "read", failed: "failed" };
        const kind = kinds[m.status];
        state = kind ? ({ kind, tooltipKey: "messageStatus." + m.status } as DisplayState) : { kind: "none" };
      }
      statusCache.set(m, state);
      return state;
    },
    [statusCache, transport, now],
  );

  const isOwn = (m: Message) => m.direction === "outbound" && m.sender_public_key === ownKey && !isOptimistic(m.message_id);
  const editLocked = (m: Message) => list.current.some((o) => o.direction === "inbound" && o.created_at > m.created_at);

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
      props.onRefresh().catch(logFailed("full refresh"));
    },
    [store, showToast, t, props],
  );

  const openMenu = useCallback((m: Message, x: number, y: number) => {
    if (m.deleted_at || isOptimistic(m.message_id) || m.status === "failed") {
      return;
    }
    setMenu({ id: m.message_id, x, y });
  }, []);

  // The generic file card opens the menu for own messages (failed ones too) and usable files.
  const openCardMenu = useCallback((m: Message, x: number, y: number) => {
    if (m.deleted_at || isOptimistic(m.message_id)) {
      return;
    }
    setMenu({ id: m.message_id, x, y });
  }, []);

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

  const renderAttachment = (m: Message) => {
    const a = attachmentOf(m);
    if (!a) {
      return null;
    }
    const menuAllowed = isOwn(m) || attachmentUsable(m);
    return (
      <AttachmentCard
        message={m}
        attachment={a}
        onReplace={(previousId, next) => store(replaceMessage(list.current, previousId, next))}
        onAppend={(next) => store(mergeMessages(list.current, [next]))}
        onToast={(key) => showToast(t(key))}
        onOpenViewer={setViewer}
        onMenu={menuAllowed ? (x, y) => openCardMenu(m, x, y) : undefined}
      />
    );
  };

  const scrollToMessage = useCallback((id: string) => {
    const rowOf = () => scroller.current?.querySelector(`[data-message-id="${CSS.escape(id)}"]`);
    const el = rowOf();
    if (el) {
      el.scrollIntoView({ block: "center", behavior: "smooth" });
      return;
    }
    // A loaded message outside the drawn window has no element: the list scrolls to its place
    // by the rows' heights, and centres it exactly once the scroll has drawn and measured it.
    follow.current = false;
    const node = scroller.current;
    if (node && listHandle.current?.scrollToKey(id, "smooth")) {
      // An engine without the scrollend event centres it once a smooth scroll has had its time.
      let centred = false;
      const centre = () => {
        if (centred) {
          return;
        }
        centred = true;
        window.clearTimeout(fallback);
        node.removeEventListener("scrollend", centre);
        rowOf()?.scrollIntoView({ block: "center", behavior: "smooth" });
      };
      const fallback = window.setTimeout(centre, QUOTE_CENTRE_WAIT_MS);
      node.addEventListener("scrollend", centre);
    }
  }, []);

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
      props.onRefresh().catch(logFailed("full refresh"));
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
      props.onRefresh().catch(logFailed("full refresh"));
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
      props.onRefresh().catch(logFailed("full refresh"));
    } catch (e) {
      if (current.current !== chat) {
        return;
      }
      showToast(t("messageMenu.deleteFailed"));
      throw e;
    }
  };

  // One right-click and long-press handler for all message rows, instead of one per row: the
  // rows of a chat being opened are drawn without it.
  const messageOf = useCallback((target: EventTarget | null) => {
    const row = target instanceof Element ? target.closest("[data-testid=message-list] .message-row[data-message-id]") : null;
    const id = row?.getAttribute("data-message-id");
    return id ? (list.current.find((m) => m.message_id === id) ?? null) : null;
  }, []);
  const rowPress = useRowLongPress(messageOf, openMenu);
  const rowKey = useCallback((row: TimelineItem) => timelineKey(row), []);
  const retryRef = useRef(retry);
  retryRef.current = retry;
  const onRetry = useCallback((m: Message) => void retryRef.current(m), []);
  const renderRow = (row: TimelineItem) =>
    isCallRow(row) ? (
      <CallEventRow row={row} />
    ) : (
      <MessageRow
        row={row}
        selfChat={!!chat?.is_self_chat}
        authorName={authorName}
        quoteAuthor={quoteAuthor}
        status={statusOf(row.message)}
        onRetry={onRetry}
        onQuoteClick={scrollToMessage}
        renderAttachment={row.message.attachment ? renderAttachment : undefined}
      />
    );

  if (!chat) {
    return <p className="blank-state">{t("chat.blankState")}</p>;
  }

  const menuTarget = menu ? messages.find((m) => m.message_id === menu.id) : null;
  const own = !!menuTarget && isOwn(menuTarget);

  return (
    <section className="chat-view" data-testid="chat-view" data-chat-id={chat.id} {...rowPress}>
      <ChatHeader
        chat={chat}
        contact={contact}
        showBack={props.showBack}
        onBack={props.onBack}
        menuOpen={!!headerMenu}
        menuButtonRef={headerMenuButton}
        onMenu={(rect) => setHeaderMenu((open) => (open ? null : rect))}
        call={callButton.available ? { title: callButton.title, disabled: callButton.disabled, onCall: () => void callButton.place() } : undefined}
      />
      {contact && !chat.is_self_chat && contact.trust_status !== "verified" && contact.trust_status !== "blocked" && (
        <TrustBanner
          contact={contact}
          hasInbound={messages.some((m) => m.direction === "inbound")}
          hasOutbound={messages.some((m) => m.direction === "outbound")}
          onRefresh={props.onRefresh}
          onError={(text) => errorForChat(chat.id, text)}
        />
      )}
      <VirtualList
        items={rows}
        itemKey={rowKey}
        renderItem={renderRow}
        estimate={72}
        overscan={overscan}
        className="message-list messages"
        role="log"
        testId="message-list"
        scrollRef={(el) => {
          scroller.current = el;
        }}
        onScroll={onScroll}
        followBottom={() => follow.current}
        handle={listHandle}
      />
      {error && <p className="error inline">{error}</p>}
      <Composer
        handle={composer}
        quote={quote}
        onClearQuote={clearQuote}
        onSend={onComposerSend}
        onSendFile={onComposerFile}
        onTooLarge={onTooLarge}
        onFocused={scrollToBottom}
      />
      {toast && (
        <div className="toast" role="status">
          {toast}
        </div>
      )}
      {menu && menuTarget && (
        <MessageMenu
          x={menu.x}
          y={menu.y}
          target={menuTarget}
          own={own}
          editLocked={editLocked(menuTarget)}
          onClose={() => setMenu(null)}
          onAction={(action) => void runMenu(action)}
        />
      )}
      {headerMenu && (
        <FloatingMenu x={headerMenu.right} y={headerMenu.bottom + 6} alignEnd anchor={headerMenuButton} onClose={() => setHeaderMenu(null)} className="chat-header-menu">
          <HeaderMenuItem
            action="profile"
            icon="profile"
            label={t("chatHeaderMenu.profile")}
            onPick={() => (contact ? setProfileShown(contact) : showToast(t("common.inDevelopment")))}
            close={setHeaderMenu}
          />
          {callButton.available && (
            <HeaderMenuItem action="call" icon="call" label={t("chatHeaderMenu.call")} onPick={() => void callButton.place()} close={setHeaderMenu} />
          )}
          <HeaderMenuItem action="stats" icon="stats" label={t("chatHeaderMenu.stats")} onPick={() => setStatsShown(chat.id)} close={setHeaderMenu} />
          <HeaderMenuItem action="restore" icon="restore" label={t("chatHeaderMenu.restore")} onPick={() => void chatRestore.restore()} close={setHeaderMenu} />
          <HeaderMenuItem icon="clear" label={t("chatHeaderMenu.clear")} onPick={() => setClearing(true)} close={setHeaderMenu} />
        </FloatingMenu>
      )}
      {profileShown && (
        <ContactProfileDialog
          contact={props.contacts.find((c) => c.local_id === profileShown.local_id) ?? profileShown}
          onClose={() => setProfileShown(null)}
        />
      )}
      {statsShown === chat.id && <ChatStatisticsDialog chatId={chat.id} onClose={() => setStatsShown(null)} />}
      {clearing && (
        <ClearChatDialog
          onCancel={() => setClearing(false)}
          onConfirm={async () => {
            try {
              await api.clearChatHistory(chat.id);
            } catch (e) {
              showToast(t("chatHeaderMenu.clearFailed"));
              throw e;
            }
            if (current.current === chat.id) {
              hasMore.current = false;
              store([]);
              setCallLog([]);
            }
            setClearing(false);
            showToast(t("chatHeaderMenu.clearDone"));
            props.onRefresh().catch(logFailed("full refresh"));
          }}
        />
      )}
      {chatRestore.ui}
      {editing && <EditDialog initial={editing.text} onCancel={() => setEditing(null)} onSave={saveEdit} />}
      {deleting && <DeleteDialog onCancel={() => setDeleting(null)} onConfirm={confirmDelete} />}
      {deletingFile && (
        <DeleteFileDialog
          onCancel={() => setDeletingFile(null)}
          onConfirm={() => deleteLocalFile(pane, deletingFile).then(() => setDeletingFile(null))}
        />
      )}
      {forwarding && (
        <ForwardDialog
          contacts={props.contacts}
          onClose={() => setForwarding(null)}
          onPick={(target) => {
            const source = list.current.find((m) => m.message_id === forwarding);
            setForwarding(null);
            if (source) {
              void runAttachmentAction(pane, "forward", source, target);
            }
          }}
        />
      )}
      {viewer && <MediaViewer request={viewer} onClose={() => setViewer(null)} />}
    </section>
  );
}
