// What the message list draws from the pane's state: the timeline of the open chat's messages
// and ended calls, the authors' names and photos, and each message's delivery state with retry times that
// count down. Each keeps its identity while its inputs stay, so that unchanged rows are not drawn
// again.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ChatRowData, ContactData } from "../main/display";
import { buildTimeline, type DisplayState, type Message, outboundStatus, reuseRows, type TimelineItem } from "./messageModel";
import type { ChatState } from "./useChatState";

type T = (key: string, vars?: Record<string, string | number>) => string;

export function useMessageDisplay(options: {
  chat: ChatRowData | null;
  contact: ContactData | null;
  contacts: ContactData[];
  ownKey: string;
  ownName: string;
  // The own photo (JPEG in base64) for the outbound rows; none when there is no photo.
  ownAvatar?: string | null;
  openedChat: string | null;
  state: ChatState;
  t: T;
}) {
  const { chat, contact, ownKey, ownName, openedChat, t } = options;
  const { messages, callLog, transport, listChat } = options.state;
  const chatId = chat?.id ?? null;
  const [now, setNow] = useState(() => Date.now());

  // Retry times in the tooltips count down.
  useEffect(() => {
    const id = window.setInterval(() => setNow(Date.now()), 15000);
    return () => window.clearInterval(id);
  }, []);

  const contactByKey = useMemo(() => {
    const map = new Map<string, ContactData>();
    for (const c of options.contacts) {
      if (c.public_key) {
        map.set(c.public_key, c);
      }
    }
    return map;
  }, [options.contacts]);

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
  // The photo beside a run of messages: the own one for outbound rows, else the sender's, which
  // in a direct chat is the chat's contact; null draws the author's initial.
  const ownAvatar = options.ownAvatar ?? null;
  const authorAvatar = useCallback(
    (m: Message): string | null => {
      if (m.direction === "outbound") {
        return ownAvatar;
      }
      const sender = chat?.chat_type === "direct" && contact ? contact : contactByKey.get(m.sender_public_key);
      return sender?.peer_avatar_jpeg_base64 ?? null;
    },
    [ownAvatar, chat?.chat_type, contact, contactByKey],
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
    // Not while this render is about to be redone for a newly picked chat (the state set for it
    // shows in the next pass; the old chat's rows are not worth a timeline now).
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

  return { rows, authorName, authorAvatar, quoteAuthor, statusOf };
}
