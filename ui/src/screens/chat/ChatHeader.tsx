// The chat header (name, presence, verified tick) and the trust banner of a contact that is
// not verified: show the Profile ID, how to verify, trust, and for a request reject or block.
import { type RefObject, useState } from "react";
import { api } from "../../api/commands";
import { pageErrorText } from "../../api/errors";
import { useLocale, useT } from "../../app/LocaleProvider";
import { CheckIcon } from "../../components/icons";
import { PhoneIcon } from "../call/callIcons";
import { Avatar } from "../main/ChatList";
import { chatTitle, type ChatRowData, type ContactData, lastSeenText } from "../main/display";

type T = (key: string, vars?: Record<string, string | number>) => string;

// The line under the chat's name: nothing for the notes chat; for a direct chat "online", else
// "Last seen" and the time, else "offline"; for other chats their kind.
export function headerPresenceText(chat: ChatRowData, contact: ContactData | null, t: T, locale: string, now = new Date()): string {
  if (chat.is_self_chat) {
    return "";
  }
  if (chat.chat_type !== "direct") {
    return chat.chat_type ?? "";
  }
  if (contact?.presence_status === "online") {
    return t("presence.online");
  }
  const seen = lastSeenText(contact?.last_seen_at, locale, now);
  return seen ? t("presence.lastSeen", { time: seen }) : t("presence.offline");
}

export function ChatHeader(props: {
  chat: ChatRowData;
  contact: ContactData | null;
  showBack: boolean;
  onBack: () => void;
  onMenu: (anchor: DOMRect) => void;
  menuOpen: boolean;
  // The menu button, for the open menu to tell a press on it from a press outside.
  menuButtonRef?: RefObject<HTMLButtonElement>;
  // The call button: its title says why a call is not possible, or "Voice call".
  call?: { title: string; disabled: boolean; onCall: () => void };
}) {
  const t = useT();
  const { locale } = useLocale();
  const { chat, contact } = props;
  const online = contact?.presence_status === "online";
  const presence = headerPresenceText(chat, contact, t, locale);
  return (
    <header className="chat-header">
      <div className="chat-header-row">
        {props.showBack && (
          <button type="button" className="mobile-back-btn" aria-label={t("common.backToChatList")} onClick={props.onBack}>
            ←
          </button>
        )}
        {contact && !chat.is_self_chat && (
          <Avatar name={chatTitle(chat, contact, t)} className="avatar-mini chat-header-avatar" jpegBase64={contact.peer_avatar_jpeg_base64} />
        )}
        <div className="chat-header-title">
          <h2>
            {contact && !chat.is_self_chat && <span className={"presence-dot " + (online ? "online" : "offline")} />}
            <span className="chat-header-name">{chatTitle(chat, contact, t)}</span>
            {contact?.trust_status === "verified" && !chat.is_self_chat && (
              <CheckIcon size={15} className="verified-tick" label={t("common.verified")} />
            )}
          </h2>
          {presence && <p className="chat-header-presence">{presence}</p>}
        </div>
        {!chat.is_self_chat && (
          <div className="chat-header-actions">
            {props.call && (
              <button
                type="button"
                className="chat-header-call-btn"
                data-action="call"
                title={props.call.title}
                aria-label={props.call.title}
                disabled={props.call.disabled}
                onClick={props.call.onCall}
              >
                <PhoneIcon />
              </button>
            )}
            <button
              ref={props.menuButtonRef}
              type="button"
              className="chat-header-menu-btn"
              title={t("chatHeaderMenu.title")}
              aria-label={t("chatHeaderMenu.title")}
              aria-haspopup="menu"
              aria-expanded={props.menuOpen}
              onClick={(e) => props.onMenu(e.currentTarget.getBoundingClientRect())}
            >
              ⋮
            </button>
          </div>
        )}
      </div>
    </header>
  );
}

export function TrustBanner(props: {
  contact: ContactData;
  hasInbound: boolean;
  // Whether this side has written anything yet: the contact request goes out with the first
  // message, so before it there is no request the contact could have accepted.
  hasOutbound?: boolean;
  onRefresh: () => Promise<void>;
  onError: (text: string) => void;
}) {
  const t = useT();
  const [showFp, setShowFp] = useState(false);
  const [help, setHelp] = useState(false);
  const { contact } = props;
  // Another chat's contact starts with nothing revealed; the banner's elements are kept, so a
  // chat opening does not build them again.
  const [shownFor, setShownFor] = useState(contact.local_id);
  if (shownFor !== contact.local_id) {
    setShownFor(contact.local_id);
    setShowFp(false);
    setHelp(false);
  }
  const pendingRequest = contact.trust_status === "pending";

  const run = async (call: () => Promise<unknown>, fallback: string) => {
    props.onError("");
    try {
      await call();
      await props.onRefresh();
      setShowFp(false);
    } catch (e) {
      props.onError(pageErrorText(e, fallback));
    }
  };

  return (
    <div className="warning trust-banner" data-testid="trust-banner">
      <p>{pendingRequest ? t("contactRequests.incoming") : t("chat.unverifiedBanner")}</p>
      {showFp && <code className="fingerprint-reveal">{contact.fingerprint}</code>}
      {help && <p className="hint trust-banner-help">{t("chat.howToVerifyHint")}</p>}
      <div className="trust-banner-actions">
        <button type="button" onClick={() => setShowFp((v) => !v)}>
          {t(showFp ? "chat.hideFingerprint" : "chat.showFingerprint")}
        </button>
        <button type="button" onClick={() => setHelp((v) => !v)}>
          {t("chat.howToVerify")}
        </button>
        <button type="button" className="primary" onClick={() => void run(() => api.verifyContact(contact.local_id), t("chat.verifyFailed"))}>
          {t("chat.trust")}
        </button>
        {pendingRequest && (
          <>
            <button type="button" onClick={() => void run(() => api.rejectContactRequest(contact.local_id), t("common.actionFailed"))}>
              {t("contactRequests.reject")}
            </button>
            <button type="button" className="danger" onClick={() => void run(() => api.blockContact(contact.local_id), t("common.actionFailed"))}>
              {t("common.block")}
            </button>
          </>
        )}
      </div>
      {!pendingRequest && !contact.last_seen_at && contact.presence_status !== "online" && !props.hasInbound && (
        <p className="hint trust-banner-help">
          {t(props.hasOutbound === false ? "chat.requestGoesWithFirstMessage" : "chat.awaitingFirstContact")}
        </p>
      )}
    </div>
  );
}
