// The application shell: picks exactly one of the start-up error screen, the profile screens or
// the main layout, and owns what every screen shares (status, profile, contacts, chats, the
// selection). Full refreshes are serialised; light and status refreshes are dropped while one of
// their kind runs. Subscriptions and timers belong to the loaded profile's public id.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { api } from "../api/commands";
import { type MediaServerInfo, setMediaServerInfo } from "../media/mediaAddress";
import { errorText } from "../api/errors";
import { logFailed, logFailure } from "./failures";
import { subscribe } from "../api/events";
import { CONNECTION_LOST, onConnectionLost, reconnect } from "../api/transport";
import { ErrorBoundary } from "../components/ErrorBoundary";
import { Splash } from "../components/Splash";
import { VersionFooter } from "../components/VersionFooter";
import { trackKeyboardInset } from "../device/keyboardInset";
import { isAndroid, isIosDevice, useIsNarrowLayout, useSteadyFlag } from "../device/platform";
import { ProfileScreens } from "../screens/profile/ProfileScreens";
import { RestoreConsentDialog } from "../screens/profile/RestoreConsentDialog";
import logoUrl from "../assets/Full.png";
import { useLocale, useT } from "./LocaleProvider";
import { focusMainWindow, Notifier, type NotificationPayload, onNotificationAction } from "./notify";
import { Vibration } from "./vibration";
import { badgeCount, BoundedSet, keepOrFirst, keepUnchanged, listOrEmpty, type TrayState } from "./refresh";
import type { LayoutProps } from "./layoutProps";
import type { AppStatus, Chat, Contact, LocalProfile, MyProfile, NotificationPrefs, RestoreConsentRequest } from "./types";
import { failureText } from "../api/failureText";

const Layout = lazy(() => import("../screens/main/Layout"));

export function AppShell() {
  const t = useT();
  const { locale, syncFromBackend } = useLocale();
  const narrow = useIsNarrowLayout();

  const [status, setStatus] = useState<AppStatus | null>(null);
  const [startupError, setStartupError] = useState("");
  const [profile, setProfile] = useState<MyProfile | null>(null);
  const [contacts, setContacts] = useState<Contact[]>([]);
  const [chats, setChats] = useState<Chat[]>([]);
  // Whether the lists of the loaded profile have been read once: until then the layout shows
  // no list and no chat, rather than a profile without chats.
  const [listsLoaded, setListsLoaded] = useState(false);
  // Whether the contacts have been read once since then (on that first read they come after the
  // chats): until then the rows leave photos and presence out and the chat pane is not drawn.
  const [contactsLoaded, setContactsLoaded] = useState(false);
  const [selectedChatId, setSelectedChatId] = useState<string | null>(null);
  const [chatsRevealed, setChatsRevealed] = useState(0);
  const [restoreConsentRequest, setRestoreConsentRequest] = useState<RestoreConsentRequest | null>(null);
  const [notificationPrefs, setNotificationPrefs] = useState<NotificationPrefs | null>(null);
  const [incomingCallAlert, setIncomingCallAlert] = useState(false);
  const [appVersion, setAppVersion] = useState<string | null>(null);
  const [localProfiles, setLocalProfiles] = useState<LocalProfile[] | null>(null);
  const [profileScreensKey, setProfileScreensKey] = useState(0);

  // Per-profile memory and guards (not rendered).
  const announcedMessages = useRef(new BoundedSet());
  const announcedRequests = useRef(new BoundedSet());
  const vibration = useRef(new Vibration());
  const notifier = useRef(new Notifier(undefined, undefined, vibration.current));
  const contactsStored = useRef(false);
  // True until a full refresh has stored the profile's chats: the next one is the first read of
  // its lists (at startup, after an unlock, a profile switch, a lock or a backup import).
  const firstLists = useRef(true);
  const refreshChain = useRef<Promise<unknown>>(Promise.resolve());
  const refreshRunning = useRef(false);
  const lightRunning = useRef(false);
  const statusRunning = useRef(false);
  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selectedChatId;
  const alive = useRef(true);
  const lastBadgeKey = useRef("");

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // The media server's address for the media views; none when the call fails.
  useEffect(() => {
    api
      .getMediaServerInfo<MediaServerInfo | null>()
      .then((info) => setMediaServerInfo(info))
      .catch((e) => {
        logFailure("get_media_server_info", e);
        setMediaServerInfo(null);
      });
  }, []);

  const resetProfileState = useCallback(() => {
    announcedMessages.current.clear();
    announcedRequests.current.clear();
    contactsStored.current = false;
  }, []);

  // The lists on screen are no longer the loaded profile's: the next full refresh reads them as
  // the first time.
  const forgetLists = useCallback(() => {
    firstLists.current = true;
    setListsLoaded(false);
    setContactsLoaded(false);
  }, []);

  const storeContacts = useCallback((list: Contact[]) => {
    if (!contactsStored.current) {
      // Requests that already existed are never announced.
      for (const c of list) {
        if (c.trust_status === "pending") {
          announcedRequests.current.add(c.local_id);
        }
      }
      contactsStored.current = true;
    }
    setContacts((previous) => keepUnchanged(previous, list));
    setContactsLoaded(true);
  }, []);

  // Every field of a row counts (its preview, time and states too): the rows that did not change
  // keep their objects, and a list that did not change at all draws nothing.
  const storeChats = useCallback((list: Chat[]) => {
    setChats((previous) => keepUnchanged(previous, list));
    setSelectedChatId((selected) => keepOrFirst(list, selected));
    setListsLoaded(true);
  }, []);

  const runFullRefresh = useCallback(
    async (includeProfile: boolean) => {
      refreshRunning.current = true;
      try {
        const next = await api.getAppStatus<AppStatus>();
        setStartupError("");
        if (!next.initialized || next.locked) {
          resetProfileState();
          setStatus(next);
          return;
        }
        const profileRead = includeProfile ? api.getMyProfile<MyProfile>() : Promise.resolve(null);
        // Each step is drawn in the task that read it: handed to React's scheduler, the lists
        // waited for its next task, which came about 3 ms after the answers had been read.
        if (firstLists.current) {
          // The first read of the lists: the rows are drawn from the chats alone, and the
          // contacts are asked only once the chats have arrived. Asked together, the larger
          // contact list crossed the page's one socket ahead of the chats and held the rows back.
          const [fetched, chatList] = await Promise.all([profileRead, listOrEmpty<Chat>("list_chats", () => api.listChats())]);
          flushSync(() => {
            if (fetched) {
              setProfile(fetched);
            }
            storeChats(chatList);
            setStatus(next);
          });
          firstLists.current = false;
          const contactList = await listOrEmpty<Contact>("list_contacts", () => api.listContacts());
          flushSync(() => storeContacts(contactList));
        } else {
          const [fetched, contactList, chatList] = await Promise.all([
            profileRead,
            listOrEmpty<Contact>("list_contacts", () => api.listContacts()),
            listOrEmpty<Chat>("list_chats", () => api.listChats()),
          ]);
          flushSync(() => {
            if (fetched) {
              setProfile(fetched);
            }
            storeContacts(contactList);
            storeChats(chatList);
            setStatus(next);
          });
        }
        await syncFromBackend();
      } finally {
        refreshRunning.current = false;
      }
    },
    [resetProfileState, storeContacts, storeChats, syncFromBackend],
  );

  // Each full refresh starts after the previous one settled; each caller gets its own outcome.
  const fullRefresh = useCallback(
    (options?: { includeProfile?: boolean }) => {
      // The previous refresh's failure is its own caller's to report; this one starts either way.
      const start = () => runFullRefresh(!!options?.includeProfile);
      const run = refreshChain.current.then(start, start);
      refreshChain.current = run;
      return run;
    },
    [runFullRefresh],
  );

  const lightRefresh = useCallback(async () => {
    if (lightRunning.current || refreshRunning.current) {
      return;
    }
    lightRunning.current = true;
    try {
      const [contactList, chatList] = await Promise.all([
        listOrEmpty<Contact>("list_contacts", () => api.listContacts()),
        listOrEmpty<Chat>("list_chats", () => api.listChats()),
      ]);
      storeContacts(contactList);
      storeChats(chatList);
    } catch (e) {
      // The lists on screen stay as they were; the next event or poll tries again.
      logFailure("light refresh", e);
    } finally {
      lightRunning.current = false;
    }
  }, [storeContacts, storeChats]);

  const statusRefresh = useCallback(async () => {
    if (statusRunning.current) {
      return;
    }
    statusRunning.current = true;
    try {
      setStatus(await api.getAppStatus<AppStatus>());
    } catch (e) {
      // The status on screen stays as it was until the next refresh.
      logFailure("get_app_status", e);
    } finally {
      statusRunning.current = false;
    }
  }, []);

  // A refresh that the page cannot go on without failed: the startup error with its retry
  // button takes the page.
  const showStartupFailure = useCallback(
    (e: unknown) => {
      if (!alive.current) {
        return;
      }
      setStatus(null);
      setStartupError(failureText(e, t, t("auth.startupFailed")));
    },
    [t],
  );
  const startupRefresh = useCallback(() => {
    fullRefresh({ includeProfile: true }).catch(showStartupFailure);
  }, [fullRefresh, showStartupFailure]);

  // The first refresh, and again whenever the language changes.
  useEffect(() => {
    startupRefresh();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [locale]);

  // When the program goes away the page says so and offers to reconnect.
  useEffect(
    () =>
      onConnectionLost(() => {
        setStatus(null);
        setProfile(null);
        setStartupError(errorText(new Error("connection to Halvo lost"), t("auth.startupFailed")));
      }),
    [t],
  );

  const retry = useCallback(async () => {
    setStartupError("");
    try {
      await reconnect();
    } catch (e) {
      setStartupError(failureText(e, t, t("auth.startupFailed")));
      return;
    }
    setLocalProfiles(null);
    startupRefresh();
  }, [startupRefresh, t]);

  useEffect(() => {
    api
      .getVersionInfo<{ app_version: string }>()
      .then((info) => {
        if (alive.current) {
          setAppVersion(info.app_version);
          document.documentElement.setAttribute("data-app-version", info.app_version);
        }
      })
      .catch(logFailed("get_version_info"));
  }, []);

  // Narrow layouts follow the on-screen keyboard.
  useEffect(() => (narrow ? trackKeyboardInset() : undefined), [narrow]);

  useEffect(() => {
    document.documentElement.classList.toggle("android-webview", isAndroid());
  }, []);

  // The message and invite sounds are unlocked by the first user gesture.
  useEffect(() => notifier.current.primeNotificationAudio(), []);

  // The browser's own context menu is not offered; inputs get their own menu.
  useEffect(() => {
    const suppress = (e: MouseEvent) => e.preventDefault();
    document.addEventListener("contextmenu", suppress);
    return () => document.removeEventListener("contextmenu", suppress);
  }, []);

  const profileId = profile?.public_id ?? null;
  const loaded = !!(status && status.initialized && !status.locked && profile);

  // Debounced refreshes, subscriptions and polling of the loaded profile.
  useEffect(() => {
    if (!loaded) {
      return;
    }
    const timers = new Map<string, number>();
    const debounce = (name: string, ms: number, job: () => void) => {
      window.clearTimeout(timers.get(name));
      timers.set(name, window.setTimeout(job, ms));
    };
    const light = () => debounce("light", 600, () => void lightRefresh());
    const stat = () => debounce("status", 1500, () => void statusRefresh());
    const peers = () => debounce("peers", 600, () => void lightRefresh());
    const offs = [
      subscribe("peer-avatar-changed", peers),
      subscribe("peer-profile-card-changed", peers),
      subscribe("inbox-changed", light),
      subscribe("outbox-changed", () => {
        light();
        stat();
      }),
      subscribe("chat-transport-changed", () => {
        light();
        stat();
      }),
      subscribe<{ current?: { direction?: string; state?: string } | null }>("call-state-changed", (p) =>
        setIncomingCallAlert(!!p?.current && p.current.direction === "inbound" && p.current.state === "ringing"),
      ),
      subscribe<RestoreConsentRequest>("chat-restore-consent", (p) => setRestoreConsentRequest(p)),
      subscribe<NotificationPayload>("app-notification", (p) => {
        const labels = {
          appTitle: "Halvo",
          newMessage: t("notifications.newMessage"),
          newInvite: t("notifications.newInvite"),
          incomingCall: t("notifications.incomingCall"),
        };
        // Each message or request is announced once, however often the event repeats. On the
        // desktop the sound plays unless the message is for the chat in front of the user. A
        // silent one (what is drained right after an unlock or a resume) plays no sound.
        const focused = document.visibilityState === "visible" && document.hasFocus();
        const audible = p?.silent !== true;
        if (p?.kind === "message" && p.messageId) {
          if (!announcedMessages.current.add(p.messageId)) {
            return;
          }
          if (audible && !(focused && p.chatId === selectedRef.current)) {
            notifier.current.playSound("message");
            vibration.current.vibrateForMessage();
          }
        } else if (p?.kind === "invite" && p.contactId) {
          if (!announcedRequests.current.add(p.contactId)) {
            return;
          }
          if (audible) {
            notifier.current.playSound("invite");
            vibration.current.vibrateForInvite();
          }
        } else if (p?.kind === "call") {
          setIncomingCallAlert(true);
        }
        if (!isAndroid() && !isIosDevice()) {
          void notifier.current.show(p, labels);
        }
      }),
    ];
    // A click on a notification brings the window forward and opens the chat it names.
    const clicks = onNotificationAction((extra) => {
      void focusMainWindow();
      if (typeof extra.chatId === "string" && extra.chatId) {
        setSelectedChatId(extra.chatId);
        setChatsRevealed((n) => n + 1);
      }
      void lightRefresh();
    });
    const lightEvery = narrow ? 18000 : 24000;
    const fullEvery = narrow ? 60000 : 75000;
    const visible = () => document.visibilityState !== "hidden";
    const lightPoll = window.setInterval(() => visible() && void lightRefresh(), lightEvery);
    const fullPoll = window.setInterval(() => visible() && fullRefresh().catch(logFailed("full refresh")), fullEvery);
    const autoCheck = window.setTimeout(() => api.autoCheckAppUpdate().catch(logFailed("auto_check_app_update")), 180000);
    return () => {
      offs.forEach((off) => off());
      clicks.unregister();
      timers.forEach((id) => window.clearTimeout(id));
      window.clearInterval(lightPoll);
      window.clearInterval(fullPoll);
      window.clearTimeout(autoCheck);
    };
  }, [loaded, profileId, narrow, lightRefresh, statusRefresh, fullRefresh, t]);

  useEffect(() => {
    notifier.current.apply(notificationPrefs);
    vibration.current.applyVibrationPrefs(notificationPrefs);
  }, [notificationPrefs]);

  useEffect(() => {
    if (!profileId) {
      setNotificationPrefs(null);
      return;
    }
    api
      .getNotificationPrefs<NotificationPrefs>()
      .then((prefs) => alive.current && setNotificationPrefs(prefs))
      .catch(logFailed("get_notification_prefs"));
  }, [profileId]);

  // Foreground and background, reported to the backend while a profile is loaded.
  useEffect(() => {
    if (!loaded) {
      return;
    }
    let backgrounded = false;
    let resuming = false;
    const background = (reason: string) => {
      backgrounded = true;
      console.log("[lifecycle] background (" + reason + ")");
      api.notifyAppBackgrounded().catch((e) => console.log("[lifecycle] notifyAppBackgrounded failed (" + reason + ")", e));
    };
    const resume = async (reason: string) => {
      if (!backgrounded || document.visibilityState === "hidden" || resuming) {
        return;
      }
      backgrounded = false;
      resuming = true;
      console.log("[lifecycle] resume start (" + reason + ")");
      try {
        await api.notifyAppResumed();
        console.log("[lifecycle] notifyAppResumed finished (" + reason + ")");
      } catch (e) {
        console.log("[lifecycle] notifyAppResumed failed (" + reason + ")", e);
      }
      fullRefresh().catch(logFailed("full refresh"));
      resuming = false;
    };
    const onVisibility = () => {
      const hidden = document.visibilityState === "hidden";
      console.log("[lifecycle] visibilitychange hidden=" + hidden);
      if (hidden) {
        background("visibilitychange");
      } else {
        void resume("visibilitychange");
      }
    };
    const onFocus = () => {
      console.log("[lifecycle] window focus");
      void resume("focus");
    };
    const onPageShow = () => {
      console.log("[lifecycle] pageshow");
      void resume("pageshow");
    };
    const onNativeResume = () => {
      console.log("[lifecycle] native resume event");
      void resume("native");
    };
    const onNativeBackground = () => {
      console.log("[lifecycle] native background event");
      background("native");
    };
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("focus", onFocus);
    window.addEventListener("pageshow", onPageShow);
    window.addEventListener("halvo-native-resume", onNativeResume);
    window.addEventListener("halvo-native-background", onNativeBackground);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("pageshow", onPageShow);
      window.removeEventListener("halvo-native-resume", onNativeResume);
      window.removeEventListener("halvo-native-background", onNativeBackground);
    };
  }, [loaded, profileId, fullRefresh]);

  // Tray state and badge: sent only when they change.
  const online = useSteadyFlag(((status?.connected_peers ?? 0) > 0 || (status?.active_relay_reservations ?? 0) > 0));
  useEffect(() => {
    if (profile && !contactsLoaded) {
      // The pending requests are counted from the contacts: the badge waits for them.
      return;
    }
    const count = profile ? badgeCount(chats, contacts) : 0;
    const alert = profile ? incomingCallAlert : false;
    let state: TrayState;
    if (!profile || !status || status.locked || status.p2p_node_status !== "running") {
      state = "offline";
    } else if (count > 0 || alert) {
      state = "new_message";
    } else if ((status.failed_outbox_count ?? 0) > 0) {
      state = "warning_blocked";
    } else if (notificationPrefs && notificationPrefs.notificationsEnabled === false) {
      state = "muted_dnd";
    } else if (online || status.reachability_status === "public" || status.reachability_status === "private") {
      state = "connected_secure";
    } else {
      state = "syncing";
    }
    const stateKey: Record<TrayState, string> = {
      connected_secure: "tray.connected",
      new_message: "tray.connected",
      syncing: "tray.syncing",
      offline: "tray.offline",
      warning_blocked: "tray.warning",
      muted_dnd: "tray.muted",
    };
    const tooltip =
      "Halvo - " + (alert ? t("tray.incomingCall") : count > 0 ? t("tray.unread", { count }) : t(stateKey[state]));
    const key = [count, alert ? 1 : 0, state, tooltip].join(":");
    if (key !== lastBadgeKey.current) {
      lastBadgeKey.current = key;
      api.setDesktopBadgeState(count, alert, state, tooltip).catch((e) => {
        logFailure("set_desktop_badge_state", e);
        // The badge did not change: the next render sends it again.
        if (lastBadgeKey.current === key) {
          lastBadgeKey.current = "";
        }
      });
    }
  }, [profile, status, chats, contacts, contactsLoaded, incomingCallAlert, notificationPrefs, online, t, locale]);

  const onLocked = useCallback(() => {
    resetProfileState();
    setProfile(null);
    setContacts([]);
    setChats([]);
    forgetLists();
    setSelectedChatId(null);
    setLocalProfiles(null);
    setProfileScreensKey((k) => k + 1);
    // Without this refresh the page has no state to show: its failure takes the startup error.
    fullRefresh().catch(showStartupFailure);
  }, [resetProfileState, forgetLists, fullRefresh, showStartupFailure]);

  // A profile returned by create, unlock or the decoy switch.
  const onProfileLoaded = useCallback(
    (next: MyProfile, options: { clearLists?: boolean }) => {
      resetProfileState();
      setProfile(next);
      forgetLists();
      if (options.clearLists) {
        setContacts([]);
        setChats([]);
        setSelectedChatId(null);
      }
      setLocalProfiles(null);
    },
    [resetProfileState, forgetLists],
  );

  const layoutProps = useMemo<LayoutProps | null>(() => {
    if (!profile || !status) {
      return null;
    }
    return {
      profile,
      status,
      contacts,
      chats,
      listsLoaded,
      contactsLoaded,
      selectedChat: chats.find((c) => c.id === selectedChatId) ?? null,
      selectedChatId,
      onSelectChat: setSelectedChatId,
      onAdoptChat: (chat) => {
        setChats((list) => {
          const at = list.findIndex((c) => c.id === chat.id);
          return at >= 0 ? list.map((c, i) => (i === at ? chat : c)) : [chat, ...list];
        });
        setSelectedChatId(chat.id);
      },
      onRefresh: fullRefresh,
      onRefreshProfile: async () => setProfile(await api.getMyProfile<MyProfile>()),
      onBackupImported: () => {
        setProfile(null);
        setContacts([]);
        setChats([]);
        forgetLists();
        setSelectedChatId(null);
        fullRefresh({ includeProfile: true }).catch(showStartupFailure);
      },
      onNotificationPrefsChanged: setNotificationPrefs,
      onChatRead: (chatId) =>
        setChats((list) =>
          list.some((c) => c.id === chatId && (c.unread_count ?? 0) !== 0)
            ? list.map((c) => (c.id === chatId ? { ...c, unread_count: 0 } : c))
            : list,
        ),
      onLocked,
      ringtone: notifier.current,
      chatsRevealed,
    };
  }, [profile, status, contacts, chats, listsLoaded, contactsLoaded, selectedChatId, fullRefresh, onLocked, chatsRevealed, showStartupFailure, forgetLists]);

  if (!status) {
    if (startupError) {
      return (
        <main className="auth-screen">
          <section className="auth-panel startup-error-panel">
            <img className="auth-logo" src={logoUrl} alt="Halvo" />
            <p className="auth-tagline">{t("brand.tagline")}</p>
            <p className="error" role="alert">
              {startupError}
            </p>
            {startupError === CONNECTION_LOST && <p className="hint startup-error-hint">{t("auth.connectionLostHint")}</p>}
            <button type="button" className="primary" onClick={() => void retry()}>
              {t("auth.retry")}
            </button>
          </section>
          <VersionFooter version={appVersion} />
        </main>
      );
    }
    return <Splash message={t("common.loadingHalvo")} />;
  }

  if (!status.initialized || status.locked || !profile || !layoutProps) {
    return (
      <ProfileScreens
        key={profileScreensKey}
        status={status}
        appVersion={appVersion}
        localProfiles={localProfiles}
        setLocalProfiles={setLocalProfiles}
        onProfileLoaded={onProfileLoaded}
        setStatus={setStatus}
        fullRefresh={fullRefresh}
        setStartupError={setStartupError}
      />
    );
  }

  return (
    <>
      <ErrorBoundary>
        <Suspense fallback={<Splash message={t("common.loadingHalvo")} />}>
          <Layout {...layoutProps} />
        </Suspense>
      </ErrorBoundary>
      {restoreConsentRequest && (
        <RestoreConsentDialog request={restoreConsentRequest} onClose={() => setRestoreConsentRequest(null)} />
      )}
    </>
  );
}
