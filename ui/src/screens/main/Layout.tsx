// The main layout, loaded on demand after unlock: the sidebar (own profile, requests, chat
// search and the chat list) or the menu drawer, and the main panel with the chat pane, the
// contacts page or the add-contact page. On narrow windows one of the two shows at a time.
import { Fragment, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { api } from "../../api/commands";
import { errorCode } from "../../api/errors";
import { logFailed, logFailure } from "../../app/failures";
import { subscribe } from "../../api/events";
import { CONNECTION_LOST } from "../../api/transport";
import type { LayoutProps } from "../../app/layoutProps";
import { useLocale, useT } from "../../app/LocaleProvider";
import type { Chat } from "../../app/types";
import iconUrl from "../../assets/Icon.png";
import { ownPresence, ownPresenceKey, useConnectionState } from "./ownPresence";
import { isDesktopHost, useIsNarrowLayout, useSteadyFlag } from "../../device/platform";
import { ChatPane } from "../chat/ChatPane";
import { FirstPageStarts } from "../chat/firstPage";
import { CallOverlay } from "../call/CallOverlay";
import { CallProvider, usePageCallFlows } from "../call/callContext";
import { useCallTracking } from "../call/useCallTracking";
import { pageCallTones } from "../../calls/callTones";
import { AddContactPage } from "../contacts/AddContactPage";
import { ContactsPage } from "../contacts/ContactsPage";
import { Avatar, ChatList } from "./ChatList";
import { clockSkewSeconds, CLOCK_SKEW_TOAST_MS } from "./clockSkew";
import { DeleteChatDialog } from "./DeleteChatDialog";
import { type ChatRowData, type ContactData, filterChats, memberContact, shortFingerprint } from "./display";
import { FloatingMenu } from "./FloatingMenu";
import { MenuIcon, type MenuIconName } from "../../components/menuIcons";
import { ContactRequests } from "../contacts/ContactRequests";
import { RenameChatDialog } from "./RenameChatDialog";
import { SettingsPage, SETTINGS_ENTRIES, type SettingsViewId } from "../settings/SettingsPages";
import { outageToShow, ProxyIndicator, ProxyOutageDialog } from "./ProxyOutage";
import { AboutDialog } from "../settings/AboutDialog";
import { useEscapeToClose } from "../../components/escapeToClose";

type View = "chat" | "contacts" | "addContact" | SettingsViewId;
type ChatMenuAction = "togglePin" | "rename" | "block" | "delete";

const CHAT_MENU_ICONS: Record<ChatMenuAction, MenuIconName> = {
  togglePin: "pin",
  rename: "rename",
  block: "block",
  delete: "clear",
};

// How long a picked chat waits for its newest page before it is shown without it.
const PICK_WAIT_MS = 150;
// How long the toast line says that an action of the layout's own menus failed.
const FAILURE_TOAST_MS = 2200;

export default function Layout(props: LayoutProps) {
  const t = useT();
  const { locale } = useLocale();
  const narrow = useIsNarrowLayout();
  const [view, setView] = useState<View>("chat");
  const [dismissedOutage, setDismissedOutage] = useState<string | null>(null);
  const shownOutage = outageToShow(props.status.proxy, dismissedOutage);
  const [surface, setSurface] = useState<"list" | "main">("list");
  const [menuOpen, setMenuOpen] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [chatMenu, setChatMenu] = useState<{ chat: ChatRowData; x: number; y: number } | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<ChatRowData | null>(null);
  const [renameTarget, setRenameTarget] = useState<ChatRowData | null>(null);
  const [locking, setLocking] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  // The drawer closes on Escape and on a press anywhere outside it, like a dialog.
  useEscapeToClose(() => setMenuOpen(false), menuOpen);
  useEffect(() => {
    if (!menuOpen) {
      return;
    }
    const outside = (e: PointerEvent) => {
      const target = e.target as Element | null;
      if (target?.closest && !target.closest(".menu-sidebar, .modal-backdrop, .upload-placeholder-backdrop, .chat-context-menu")) {
        setMenuOpen(false);
      }
    };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [menuOpen]);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const chatListRef = useRef<HTMLDivElement | null>(null);
  // The clock offset the warning toast shows, in whole seconds (0: no toast).
  const [skewSeconds, setSkewSeconds] = useState(0);
  // The failure of an action started from the sidebar, the chat list's menu or the drawer.
  const [failure, setFailure] = useState("");
  const failureTimer = useRef<number | undefined>(undefined);
  const showFailure = useCallback((text: string) => {
    setFailure(text);
    window.clearTimeout(failureTimer.current);
    failureTimer.current = window.setTimeout(() => setFailure(""), FAILURE_TOAST_MS);
  }, []);
  useEffect(() => () => window.clearTimeout(failureTimer.current), []);
  const callFlows = usePageCallFlows();
  const callTones = pageCallTones();
  useEffect(() => callTones.primeToneAudio(), [callTones]);
  const calls = useCallTracking({
    engine: callFlows.engine,
    getCurrentCall: () => api.getCurrentCall(),
    ringtone: props.ringtone,
    endTones: callTones,
    t,
  });
  const proxyActive = props.status.proxy?.enabled === true;
  const callContext = useMemo(() => ({ flows: callFlows, current: calls.current, proxyActive }), [callFlows, calls.current, proxyActive]);

  const contacts = props.contacts as ContactData[];
  const chats = props.chats as ChatRowData[];
  const name = props.profile.display_name || props.status.profile_display_name || "";
  const pending = useMemo(() => contacts.filter((c) => c.trust_status === "pending"), [contacts]);
  const others = useMemo(() => contacts.filter((c) => c.trust_status !== "pending"), [contacts]);
  const shown = useMemo(() => filterChats(chats, contacts, query, t, locale), [chats, contacts, query, t, locale]);

  const connected = useSteadyFlag(
    (props.status.connected_peers ?? 0) > 0 || (props.status.active_relay_reservations ?? 0) > 0,
  );
  const connection = useConnectionState(props.status, connected);
  const presence = ownPresence(connection);

  useEffect(() => {
    if (narrow) {
      setSurface("list");
    }
  }, [narrow]);
  // A click on a notification opened a chat: it comes forward from the contacts pages, the menu
  // and, on a narrow window, the chat list.
  const revealed = useRef(props.chatsRevealed);
  useEffect(() => {
    if (props.chatsRevealed === revealed.current) {
      return;
    }
    revealed.current = props.chatsRevealed;
    setMenuOpen(false);
    setView("chat");
    if (narrow) {
      setSurface("main");
    }
  }, [props.chatsRevealed, narrow]);
  useEffect(() => {
    if (narrow && surface === "main" && view === "chat" && !props.selectedChatId) {
      setSurface("list");
    }
  }, [narrow, surface, view, props.selectedChatId]);
  useEffect(() => {
    if (searchOpen && !narrow) {
      const id = window.setTimeout(() => searchRef.current?.focus(), 150);
      return () => window.clearTimeout(id);
    }
  }, [searchOpen, narrow]);
  // Opening the search or changing its query shows the list from its top, where the matches
  // begin, before the filtered list is painted.
  const searchWas = useRef({ open: searchOpen, query });
  useLayoutEffect(() => {
    const was = searchWas.current;
    searchWas.current = { open: searchOpen, query };
    if ((searchOpen && !was.open) || query !== was.query) {
      if (chatListRef.current) {
        chatListRef.current.scrollTop = 0;
      }
    }
  }, [searchOpen, query]);

  // A device whose clock is off the network's is told so for 15 s; each new warning restarts
  // the time.
  useEffect(() => {
    let timer: number | undefined;
    const off = subscribe<unknown>("clock-skew-warning", (payload) => {
      const seconds = clockSkewSeconds(payload);
      if (seconds === null) {
        return;
      }
      window.clearTimeout(timer);
      setSkewSeconds(seconds);
      timer = window.setTimeout(() => setSkewSeconds(0), CLOCK_SKEW_TOAST_MS);
    });
    return () => {
      off();
      window.clearTimeout(timer);
    };
  }, []);

  const toMain = useCallback(() => narrow && setSurface("main"), [narrow]);
  const firstPages = useMemo(() => new FirstPageStarts(), []);
  const picking = useRef(0);
  // Whether the chat pane is in front (the wide layout's chat view), so that it can draw a picked
  // chat on its own.
  const paneShown = useRef(false);
  paneShown.current = !narrow && view === "chat";
  const selectChat = useCallback(
    (id: string) => {
      const pick = ++picking.current;
      const show = () => {
        props.onSelectChat(id);
        setView("chat");
        toMain();
      };
      if (id === props.selectedChatId) {
        // A chat the pane drew ahead of the layout is withdrawn.
        firstPages.show(null);
        show();
        return;
      }
      // Only the last pick is shown when the user clicks faster than pages arrive.
      const page = firstPages.start(id);
      const row = props.chats.find((c) => c.id === id) as ChatRowData | undefined;
      void FirstPageStarts.settled(page, PICK_WAIT_MS).then(() => {
        if (pick !== picking.current) {
          return;
        }
        // The pane draws the chat with its page in this task; the layout's own selection follows
        // once that frame is painted (one frame later), instead of the whole layout being drawn
        // again before the messages can show.
        if (paneShown.current && row && firstPages.show(row)) {
          requestAnimationFrame(() => window.setTimeout(() => pick === picking.current && show(), 0));
        } else {
          flushSync(show);
        }
      });
    },
    [props, toMain, firstPages],
  );
  const openChatWithContact = useCallback(
    async (contactId: string) => {
      const chat = await api.createDirectChat<Chat>(contactId);
      props.onAdoptChat(chat);
      props.onSelectChat(chat.id);
      setView("chat");
      toMain();
    },
    [props, toMain],
  );
  const openChatOrSay = (contactId: string) =>
    void openChatWithContact(contactId).catch((e) => {
      logFailure("create_direct_chat", e);
      showFailure(t("common.actionFailed"));
    });
  const openView = (next: View) => {
    setMenuOpen(false);
    setView(next);
    toMain();
    if (next === "profile") {
      // The page shows the profile it has until the fresh one arrives.
      props.onRefreshProfile().catch(logFailed("get_my_profile"));
    }
  };
  const back = () => {
    setView("chat");
    if (narrow) {
      setSurface("list");
    }
  };

  const lock = async () => {
    setLocking(true);
    try {
      await api.lockProfile();
    } catch (e) {
      // A profile that is locked already goes to the unlock screen like one just locked; any
      // other failure leaves the profile open, and the layout says so.
      if (errorCode(e) !== "profile_locked") {
        logFailure("lock_profile", e);
        setLocking(false);
        showFailure(t("common.actionFailed"));
        return;
      }
    }
    setLocking(false);
    props.onLocked();
  };

  const runChatAction = async (action: ChatMenuAction, chat: ChatRowData) => {
    setChatMenu(null);
    if (action === "rename") {
      setRenameTarget(chat);
      return;
    }
    if (action === "delete") {
      setDeleteTarget(chat);
      return;
    }
    const contact = action === "block" ? memberContact(chat, contacts) : null;
    if (action === "block" && !contact) {
      return;
    }
    try {
      if (action === "togglePin") {
        await api.setChatPinned(chat.id, !chat.pinned_at);
      } else if (contact) {
        await api.blockContact(contact.local_id);
      }
    } catch (e) {
      logFailure(action === "togglePin" ? "set_chat_pinned" : "block_contact", e);
      showFailure(t(action === "togglePin" ? "chatMenu.pinFailed" : "common.actionFailed"));
      return;
    }
    // The action is done; the list shows it with the next refresh that works.
    await props.onRefresh().catch(logFailed("full refresh"));
  };

  // A failed delete rejects, and the dialog shows why; the refresh after a delete that worked
  // is not part of it.
  const confirmDelete = async (target: ChatRowData) => {
    await api.deleteChat(target.id);
    // The dialog may have been closed while the delete ran, and another chat's opened since.
    setDeleteTarget((open) => (open?.id === target.id ? null : open));
    if (props.selectedChatId === target.id) {
      props.onSelectChat(null);
      if (narrow) {
        setSurface("list");
      }
    }
    props.onRefresh().catch(logFailed("full refresh"));
  };

  // Renaming a chat renames its member contact; the self chat and a chat without a member
  // contact have nothing to rename, and the dialog stays as it is.
  const renameChat = async (target: ChatRowData, value: string) => {
    const contact = target.is_self_chat ? null : memberContact(target, contacts);
    if (!contact) {
      return;
    }
    await api.renameContact(contact.local_id, value);
    setRenameTarget((open) => (open?.id === target.id ? null : open));
    props.onRefresh().catch(logFailed("full refresh"));
  };

  const shellClass = narrow ? "app-shell phone-shell " + (surface === "main" ? "mobile-main" : "mobile-list") : "app-shell desktop-shell";
  const showBack = narrow && surface === "main";

  const sidebar = (
    <aside className="sidebar">
      <header className="sidebar-top">
        <button type="button" className="sidebar-brand-btn" title={t("menu.about")} aria-label={t("menu.about")} onClick={() => setAboutOpen(true)}>
          <img className="sidebar-brand" src={iconUrl} alt="" />
        </button>
        <button type="button" className="profile-tile" title={t("sidebar.openProfile")} data-testid="profile-tile" onClick={() => openView("profile")}>
          <Avatar name={name} jpegBase64={props.profile.avatar_jpeg_base64 as string | undefined} />
          <span className="profile-tile-text">
            <span className="profile-name sidebar-profile-name">{name}</span>
            <span className={"profile-presence " + presence}>
              {props.status.proxy?.enabled ? <ProxyIndicator proxy={props.status.proxy} /> : <span className={"presence-dot " + presence} />}
              <span className="profile-presence-text" title={t(ownPresenceKey(presence))}>
                {t(ownPresenceKey(presence))}
              </span>
            </span>
          </span>
        </button>
        <button type="button" className="hamburger" title={t("sidebar.menu")} aria-label={t("sidebar.menu")} onClick={() => setMenuOpen(true)}>
          ☰
        </button>
      </header>
      {pending.length > 0 && (
        <div className="compact-requests-list" data-testid="sidebar-requests">
          <h3>{t("contactRequests.title") + " (" + pending.length + ")"}</h3>
          {pending.map((c) => (
            <button
              type="button"
              key={c.local_id}
              className="compact-request-item"
              title={t("contactRequests.incoming")}
              onClick={() => openChatOrSay(c.local_id)}
            >
              <span className="chat-row-avatar">
                <Avatar name={c.display_name ?? ""} className="avatar-mini" />
                <span className={"chat-row-presence " + (c.presence_status === "online" ? "online" : "offline")} />
              </span>
              <span className="request-name">{c.display_name}</span>
              <span className="request-id">{shortFingerprint(c.fingerprint, 12, 8)}</span>
            </button>
          ))}
        </div>
      )}
      <div className="sidebar-section-head">
        <h2 className="sidebar-title">{t("sidebar.chats")}</h2>
        <button
          type="button"
          className={"sidebar-search-toggle" + (searchOpen ? " active" : "")}
          title={t("sidebar.search")}
          aria-label={t("sidebar.search")}
          onClick={() => {
            setSearchOpen((open) => !open);
            setQuery("");
          }}
        >
          ⌕
        </button>
        <button
          type="button"
          className="sidebar-add"
          title={t("menu.addContact")}
          aria-label={t("menu.addContact")}
          data-testid="open-add-contact"
          onClick={() => {
            setView("addContact");
            toMain();
          }}
        >
          +
        </button>
      </div>
      {searchOpen && (
        <input
          ref={searchRef}
          className="chat-search visible"
          type="search"
          value={query}
          placeholder={t("sidebar.search")}
          onChange={(e) => setQuery(e.target.value)}
        />
      )}
      {!props.listsLoaded ? null : chats.length === 0 ? (
        <div className="contacts-empty">
          <p className="sidebar-empty-title">{t("chat.noChats")}</p>
          <p className="hint">{t("chat.noChatsHint")}</p>
          <button
            type="button"
            onClick={() => {
              setView("addContact");
              toMain();
            }}
          >
            {t("menu.addContact")}
          </button>
        </div>
      ) : shown.length === 0 ? (
        <p className="empty">{t("chat.noSearchResults")}</p>
      ) : (
        <ChatList
          chats={shown}
          contacts={contacts}
          contactsLoaded={props.contactsLoaded}
          selectedChatId={props.selectedChatId}
          ownName={name}
          onSelect={selectChat}
          onContextMenu={(chat, x, y) => setChatMenu({ chat, x, y })}
          scrollRef={(el) => {
            chatListRef.current = el;
          }}
        />
      )}
    </aside>
  );

  // The menu drawer takes the sidebar's place: its close button, the incoming requests, then the
  // entries. Every entry but Quit closes the drawer after its action.
  const drawerEntry = (icon: MenuIconName, label: string, run: () => void, extra?: { testId?: string; action?: string; disabled?: boolean }) => (
    <button type="button" data-testid={extra?.testId} data-action={extra?.action} onClick={run} disabled={extra?.disabled}>
      <MenuIcon name={icon} size={narrow ? 22 : 18} /> {label}
    </button>
  );
  const drawer = (
    <aside className="sidebar menu-sidebar">
      <header className="menu-sidebar-header">
        <button type="button" className="menu-close" onClick={() => setMenuOpen(false)} aria-label={t("common.close")} title={t("common.close")}>
          <MenuIcon name="close" size={narrow ? 24 : 18} />
        </button>
      </header>
      <ContactRequests pending={pending} onRefresh={props.onRefresh} />
      <nav className="menu-drawer">
        {drawerEntry("profile", t("menu.profile"), () => openView("profile"), { testId: "menu-profile" })}
        {drawerEntry("contacts", t("menu.contacts"), () => { setMenuOpen(false); setView("contacts"); toMain(); }, { testId: "menu-contacts" })}
        {SETTINGS_ENTRIES.map((entry) => (
          <Fragment key={entry.id}>{drawerEntry(entry.icon, t(entry.label), () => openView(entry.id), { testId: "menu-" + entry.id })}</Fragment>
        ))}
        {drawerEntry("info", t("menu.about"), () => { setMenuOpen(false); setAboutOpen(true); }, { testId: "menu-about" })}
        {drawerEntry("lock", t("menu.lock"), () => void lock(), { action: "lock", disabled: locking })}
        {isDesktopHost() &&
          drawerEntry("quit", t("menu.quit"), () =>
            void api.quitApp().catch((e) => {
              // A program that quit before its answer went out closed the connection: it did
              // what was asked.
              if (e === CONNECTION_LOST) {
                return;
              }
              logFailure("quit_app", e);
              showFailure(t("common.actionFailed"));
            }),
          )}
      </nav>
    </aside>
  );

  let page = null;
  if (view !== "chat" && view !== "contacts" && view !== "addContact") {
    page = (
      <SettingsPage
        view={view}
        profile={props.profile}
        showBack={showBack}
        onBack={back}
        onRefreshProfile={props.onRefreshProfile}
        sounds={props.ringtone}
        onNotificationPrefsChanged={props.onNotificationPrefsChanged}
        status={props.status}
        connection={connection}
        onStatusChanged={() => void props.onRefresh()}
      />
    );
  } else if (view === "contacts") {
    page = (
      <ContactsPage
        contacts={others}
        pending={pending}
        showBack={showBack}
        onBack={back}
        onRefresh={props.onRefresh}
        onOpenChat={openChatOrSay}
        onAdd={() => setView("addContact")}
      />
    );
  } else if (view === "addContact") {
    page = (
      <AddContactPage
        showBack={showBack}
        onBack={back}
        onAdded={async (id) => {
          await openChatWithContact(id);
          // The new contact joins the shell's list, so the chat shows its name and trust state.
          props.onRefresh().catch(logFailed("full refresh"));
        }}
        onRefresh={props.onRefresh}
      />
    );
  } else if (props.listsLoaded && props.contactsLoaded && (!narrow || surface === "main")) {
    // The pane waits for the contacts as well: its header, its send checks and its calls need
    // the whole contact, which the first read brings after the chats.
    page = (
      <ChatPane
        profile={props.profile}
        chat={props.selectedChat as ChatRowData | null}
        contacts={contacts}
        onRefresh={props.onRefresh}
        onChatRead={props.onChatRead}
        markReadActive={!narrow || surface === "main"}
        showBack={showBack && !!props.selectedChat}
        onBack={() => setSurface("list")}
        firstPages={firstPages}
      />
    );
  }

  return (
    <div className={shellClass + " app-layout"} data-testid="main-layout">
      {menuOpen ? drawer : sidebar}
      <main className="main-panel main-pane">
        <CallProvider value={callContext}>{page}</CallProvider>
      </main>
      <CallOverlay
        call={calls.current}
        lastEnded={calls.lastEnded}
        contacts={contacts}
        chats={chats}
        flows={callFlows}
        commands={{ rejectCall: api.rejectCall, hangupCall: api.hangupCall, timeoutCall: api.timeoutCall }}
        dismissRingtone={(id) => props.ringtone.dismissCallRingtone(id)}
        tones={callTones}
        onRefresh={() => props.onRefresh()}
      />
      {shownOutage !== null && (
        <ProxyOutageDialog
          onClose={() => setDismissedOutage(shownOutage)}
          onOpenSettings={() => {
            setDismissedOutage(shownOutage);
            openView("network");
          }}
        />
      )}
      {/* One toast at a time: the call's, else a failed action's, else the clock warning. */}
      {calls.toast ? (
        <div className="toast feature-toast call-toast" role="status">
          {calls.toast}
        </div>
      ) : failure ? (
        <div className="toast feature-toast failure-toast" role="alert">
          {failure}
        </div>
      ) : skewSeconds > 0 ? (
        <div className="toast feature-toast clock-skew-toast" role="status">
          {t("clockSkew.toast", { seconds: skewSeconds })}
        </div>
      ) : null}
      {chatMenu && (
        <FloatingMenu x={chatMenu.x} y={chatMenu.y} onClose={() => setChatMenu(null)} className="chat-list-menu">
          {(chatMenu.chat.is_self_chat ? (["delete"] as const) : (["togglePin", "rename", "block", "delete"] as const)).map((action) => (
            <button
              type="button"
              role="menuitem"
              key={action}
              className={"chat-context-menu-item" + (action === "delete" ? " destructive" : "")}
              onClick={() => void runChatAction(action, chatMenu.chat)}
            >
              <MenuIcon name={CHAT_MENU_ICONS[action]} />
              {action === "togglePin"
                ? t(chatMenu.chat.pinned_at ? "chatMenu.unpin" : "chatMenu.pin")
                : t("chatMenu." + action)}
            </button>
          ))}
        </FloatingMenu>
      )}
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
      {renameTarget && (
        <RenameChatDialog
          initial={memberContact(renameTarget, contacts)?.display_name ?? ""}
          onCancel={() => setRenameTarget(null)}
          onSave={(value) => renameChat(renameTarget, value)}
        />
      )}
      {deleteTarget && (
        <DeleteChatDialog
          selfChat={!!deleteTarget.is_self_chat}
          onCancel={() => setDeleteTarget(null)}
          onConfirm={() => confirmDelete(deleteTarget)}
        />
      )}
    </div>
  );
}
