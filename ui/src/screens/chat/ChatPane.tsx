// The chat pane: header and trust banner, the virtualised message list, the composer, the
// message and header menus with their dialogs, and the media viewer. The pane's data logic lives
// in its hooks: the list's state, opening a chat, loading, polling, the backend's events, what
// the rows draw, sending, the attachments and what the menus do.
import { useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { useT } from "../../app/LocaleProvider";
import type { MyProfile } from "../../app/types";
import { isDesktopHost, useIsNarrowLayout } from "../../device/platform";
import { useRowLongPress } from "../../components/longPress";
import { useCallButton } from "../call/callContext";
import type { ChatRowData, ContactData } from "../main/display";
import { memberContact } from "../main/display";
import { ChatHeader, TrustBanner } from "./ChatHeader";
import { ChatHeaderMenu } from "./ChatHeaderMenu";
import { ChatStatisticsDialog, ContactProfileDialog } from "./ChatInfoDialogs";
import { useChatRestore } from "./ChatRestore";
import { useContactFreshness } from "./contactFreshness";
import type { FirstPageStarts } from "./firstPage";
import { ForwardDialog } from "./ForwardDialog";
import { MediaViewer } from "./MediaViewer";
import { Composer, type ComposerHandle } from "./Composer";
import { ClearChatDialog, DeleteDialog, DeleteFileDialog, EditDialog } from "./MessageDialogs";
import { MessageMenu } from "./MessageMenu";
import { MessageTimeline } from "./MessageTimeline";
import { useChatEvents } from "./useChatEvents";
import { useChatLoading } from "./useChatLoading";
import { useFirstPageOpening, useOpeningLoads, usePickedChat } from "./useChatOpening";
import { useChatPolling } from "./useChatPolling";
import { useChatState } from "./useChatState";
import { useMenuActions } from "./useMenuActions";
import { useMessageDisplay } from "./useMessageDisplay";
import { useMessageSending } from "./useMessageSending";
import { usePaneAttachments } from "./usePaneAttachments";
import { usePaneOverlays } from "./usePaneOverlays";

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

export function ChatPane(props: Props) {
  const t = useT();
  const narrow = useIsNarrowLayout();
  const { chat, setPicked } = usePickedChat(props.chat);
  const chatId = chat?.id ?? null;
  const ownKey = String(props.profile.public_key ?? "");
  const ownName = props.profile.display_name;
  const contact = chat ? memberContact(chat, props.contacts) : null;
  useContactFreshness(contact, props.onRefresh);

  const state = useChatState(chatId);
  const overlays = usePaneOverlays();
  const { showToast, setError, setViewer } = overlays;
  const headerMenuButton = useRef<HTMLButtonElement>(null);
  // The error line of a chat's own action: dropped when another chat is open by the time the
  // action answers.
  const errorForChat = (id: string, text: string) => {
    if (state.current.current === id) {
      setError(text);
    }
  };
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
  // The layout's callbacks as they are now, for timers, subscriptions and late answers.
  const callbacks = useRef(props);
  callbacks.current = props;

  const closeOpened = () => {
    overlays.closeAll();
    state.setCallLog([]);
  };
  const { openedChat, drawnFromPick } = useFirstPageOpening({
    chatId,
    layoutChatId: props.chat?.id ?? null,
    firstPages: props.firstPages,
    state,
    setPicked,
    closeOpened,
  });

  const chatRestore = useChatRestore(chatId, showToast);
  const callButton = useCallButton({
    chat,
    contact,
    transportLoading: state.transport.loadState === "loading",
    showToast,
    onRefresh: () => callbacks.current.onRefresh(),
  });

  const loading = useChatLoading(state, props.markReadActive, callbacks);
  const { markRead } = loading;
  useOpeningLoads({ chatId, drawnFromPick, firstPages: props.firstPages, state, loading, narrow, errorForChat, t });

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

  useChatPolling(chatId, narrow, state, markRead);
  useChatEvents({ chatId, peerId: contact?.peer_id, narrow, state, loading, callbacks });

  const ownAvatar = typeof props.profile.avatar_jpeg_base64 === "string" ? props.profile.avatar_jpeg_base64 : null;
  const display = useMessageDisplay({ chat, contact, contacts: props.contacts, ownKey, ownName, ownAvatar, openedChat, state, t });
  const attachments = usePaneAttachments({ ownKey, state, overlays, callbacks, t });
  const sending = useMessageSending({ ownKey, state, overlays, sendFile: attachments.sendFile, markRead, onRefresh: props.onRefresh, t });
  const menus = useMenuActions({ ownKey, state, overlays, pane: attachments.pane, authorName: display.authorName, onRefresh: props.onRefresh, t });

  // One right-click and long-press handler for all message rows, instead of one per row: the
  // rows of a chat being opened are drawn without it.
  const list = state.list;
  const messageOf = useCallback((target: EventTarget | null) => {
    const row = target instanceof Element ? target.closest("[data-testid=message-list] .message-row[data-message-id]") : null;
    const id = row?.getAttribute("data-message-id");
    return id ? (list.current.find((m) => m.message_id === id) ?? null) : null;
  }, []);
  const rowPress = useRowLongPress(messageOf, menus.openMenu);

  if (!chat) {
    return <p className="blank-state">{t("chat.blankState")}</p>;
  }

  const { menu, headerMenu, setHeaderMenu, profileShown, setProfileShown, statsShown, setStatsShown } = overlays;
  const { clearing, setClearing, editing, setEditing, deleting, setDeleting, deletingFile, setDeletingFile } = overlays;
  const { forwarding, setForwarding, viewer } = overlays;
  const messages = state.messages;
  const menuTarget = menu ? messages.find((m) => m.message_id === menu.id) : null;
  const own = !!menuTarget && menus.isOwn(menuTarget);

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
      <MessageTimeline
        rows={display.rows}
        overscan={state.overscan}
        selfChat={!!chat.is_self_chat}
        authorName={display.authorName}
        authorAvatar={display.authorAvatar}
        quoteAuthor={display.quoteAuthor}
        statusOf={display.statusOf}
        onRetry={sending.onRetry}
        cardHandlers={attachments.cardHandlers}
        onScroll={loading.onScroll}
        state={state}
      />
      {overlays.error && <p className="error inline">{overlays.error}</p>}
      <Composer
        handle={composer}
        quote={overlays.quote}
        onClearQuote={sending.clearQuote}
        onSend={sending.onComposerSend}
        onSendFile={sending.onComposerFile}
        onTooLarge={sending.onTooLarge}
        onFocused={state.scrollToBottom}
      />
      {overlays.toast && (
        <div className="toast" role="status">
          {overlays.toast}
        </div>
      )}
      {menu && menuTarget && (
        <MessageMenu
          x={menu.x}
          y={menu.y}
          target={menuTarget}
          own={own}
          editLocked={menus.editLocked(menuTarget)}
          onClose={() => overlays.setMenu(null)}
          onAction={(action) => void menus.runMenu(action)}
        />
      )}
      {headerMenu && (
        <ChatHeaderMenu
          button={headerMenu}
          anchor={headerMenuButton}
          close={setHeaderMenu}
          onProfile={() => (contact ? setProfileShown(contact) : showToast(t("common.inDevelopment")))}
          onCall={callButton.available ? () => void callButton.place() : undefined}
          onStats={() => setStatsShown(chat.id)}
          onRestore={() => void chatRestore.restore()}
          onClear={() => setClearing(true)}
        />
      )}
      {profileShown && (
        <ContactProfileDialog
          contact={props.contacts.find((c) => c.local_id === profileShown.local_id) ?? profileShown}
          onClose={() => setProfileShown(null)}
        />
      )}
      {statsShown === chat.id && <ChatStatisticsDialog chatId={chat.id} onClose={() => setStatsShown(null)} />}
      {clearing && <ClearChatDialog onCancel={() => setClearing(false)} onConfirm={() => menus.clearHistory(chat.id)} />}
      {chatRestore.ui}
      {editing && <EditDialog initial={editing.text} onCancel={() => setEditing(null)} onSave={menus.saveEdit} />}
      {deleting && <DeleteDialog onCancel={() => setDeleting(null)} onConfirm={menus.confirmDelete} />}
      {deletingFile && <DeleteFileDialog onCancel={() => setDeletingFile(null)} onConfirm={() => attachments.deleteFile(deletingFile)} />}
      {forwarding && <ForwardDialog contacts={props.contacts} onClose={() => setForwarding(null)} onPick={attachments.forwardTo} />}
      {viewer && <MediaViewer request={viewer} onClose={() => setViewer(null)} />}
    </section>
  );
}
