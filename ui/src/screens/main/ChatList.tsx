// The chat list of the sidebar: one row per chat in the backend's order, virtualised, with
// presence, verified tick, time label and the pin, error and unread badges. A right click or a
// touch held on a row opens the chat menu.
import { memo, useCallback, useRef } from "react";
import { useLocale, useT } from "../../app/LocaleProvider";
import { CheckIcon } from "../../components/icons";
import { useLongPress } from "../../components/longPress";
import { VirtualList } from "../../components/VirtualList";
import {
  chatSubtitle,
  chatTitle,
  chatTrust,
  type ChatRowData,
  type ContactData,
  memberContact,
  shortTimeLabel,
  unreadText,
} from "./display";

type Props = {
  chats: ChatRowData[];
  contacts: ContactData[];
  // False while the contacts are not read yet: the rows take names and trust from the chats and
  // leave the photos and presence out until the contacts come.
  contactsLoaded: boolean;
  selectedChatId: string | null;
  ownName: string;
  onSelect: (id: string) => void;
  onContextMenu: (chat: ChatRowData, x: number, y: number) => void;
  // The list's scrolling element, for the layout to scroll it.
  scrollRef?: (el: HTMLDivElement | null) => void;
};

// The first character of the trimmed name, upper-cased, or "?" for an empty name. A character is
// a code point, so a name that begins with an emoji or another character outside the basic
// plane shows that character rather than half of its surrogate pair.
function avatarInitial(name: string): string {
  const [first] = name.trim();
  return (first ?? "?").toUpperCase();
}

// Standard base64 only: anything else never reaches an image address.
const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

// A stored avatar (a JPEG in base64) where there is one, else the initial of the name.
export function Avatar({ name, className = "avatar", jpegBase64 }: { name: string; className?: string; jpegBase64?: string | null }) {
  if (typeof jpegBase64 === "string" && jpegBase64 !== "" && BASE64.test(jpegBase64)) {
    return (
      <span className={className + " avatar-photo"} aria-hidden="true">
        <img src={"data:image/jpeg;base64," + jpegBase64} alt="" draggable={false} />
      </span>
    );
  }
  return (
    <span className={className} aria-hidden="true">
      {avatarInitial(name)}
    </span>
  );
}

type RowProps = {
  chat: ChatRowData;
  contacts: ContactData[];
  contactsLoaded: boolean;
  selected: boolean;
  ownName: string;
  onSelect: (id: string) => void;
  onContextMenu: (chat: ChatRowData, x: number, y: number) => void;
};

// One row; its own component so that each row holds its own long-press state, and drawn again
// only when its chat, the contacts or its selection change (selecting a chat redraws two rows,
// not every row in view).
const ChatRow = memo(function ChatRow({ chat, contacts, contactsLoaded, selected, ownName, onSelect, onContextMenu }: RowProps) {
  const t = useT();
  const { locale } = useLocale();
  const press = useLongPress((x, y) => onContextMenu(chat, x, y));
  const contact = memberContact(chat, contacts);
  const title = chatTitle(chat, contact, t);
  const unread = Math.max(0, chat.unread_count ?? 0);
  const failed = chat.failed_count ?? 0;
  const online = contact?.presence_status === "online";
  // Before the contacts come, a chat whose contact has a photo shows an empty avatar of the same
  // size, never the initial that the photo would replace a frame later; its presence dot keeps
  // its place unseen rather than saying "offline" of a contact that may be online.
  const waiting = !contactsLoaded && !contact && !chat.is_self_chat;
  return (
    <button
      type="button"
      className={"list-row chat-row-button" + (selected ? " selected" : "")}
      data-chat-id={chat.id}
      onClick={() => onSelect(chat.id)}
      onContextMenu={(e) => {
        e.preventDefault();
        onContextMenu(chat, e.clientX, e.clientY);
      }}
      {...press}
    >
      <span className="chat-row-avatar">
        {waiting && chat.peer_has_avatar ? (
          <span className="avatar" aria-hidden="true" data-testid="avatar-waiting" />
        ) : (
          <Avatar name={chat.is_self_chat ? ownName : title} jpegBase64={chat.is_self_chat ? null : contact?.peer_avatar_jpeg_base64} />
        )}
        {!chat.is_self_chat && (
          <span className={"chat-row-presence " + (waiting ? "waiting" : online ? "online" : "offline")} />
        )}
      </span>
      <span className="chat-row-text">
        <span className="chat-row-title">
          <span className="chat-row-title-text">{title}</span>
          {!chat.is_self_chat && chatTrust(chat, contact) === "verified" && (
            <CheckIcon size={14} className="verified-tick" label={t("common.verified")} />
          )}
        </span>
        <span className="chat-row-subtitle">{chatSubtitle(chat, t)}</span>
      </span>
      <span className="chat-row-side">
        <span className="chat-row-time">{shortTimeLabel(chat.last_message_at || chat.updated_at, locale)}</span>
        <span className="chat-row-badges">
          {chat.pinned_at && !chat.is_self_chat && (
            <span className="chat-row-pin" aria-label={t("chatMenu.pinnedHint")} title={t("chatMenu.pinnedHint")}>
              ●
            </span>
          )}
          {failed > 0 && (
            <span
              className="chat-error-badge"
              aria-label={t("chat.failedMessages", { count: failed })}
              title={t("chat.failedMessages", { count: failed })}
            >
              !
            </span>
          )}
          {unread > 0 && (
            <span className="unread-badge" aria-label={t("chat.unread", { count: unread })}>
              {unreadText(unread)}
            </span>
          )}
        </span>
      </span>
    </button>
  );
});

export function ChatList(props: Props) {
  const t = useT();
  const key = useCallback((chat: ChatRowData) => chat.id, []);
  // The layout's handlers change with each of its renders; the rows call them through this.
  const handlers = useRef(props);
  handlers.current = props;
  const onSelect = useCallback((id: string) => handlers.current.onSelect(id), []);
  const onContextMenu = useCallback((chat: ChatRowData, x: number, y: number) => handlers.current.onContextMenu(chat, x, y), []);

  const render = (chat: ChatRowData) => (
    <ChatRow
      chat={chat}
      contacts={props.contacts}
      contactsLoaded={props.contactsLoaded}
      selected={chat.id === props.selectedChatId}
      ownName={props.ownName}
      onSelect={onSelect}
      onContextMenu={onContextMenu}
    />
  );

  return (
    <VirtualList
      items={props.chats}
      itemKey={key}
      renderItem={render}
      estimate={64}
      className="chat-list"
      role="list"
      ariaLabel={t("sidebar.chats")}
      testId="chat-list"
      scrollRef={props.scrollRef}
    />
  );
}
