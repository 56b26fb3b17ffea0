// Display rules the main screen's lists share: chat titles, subtitles, time labels, the unread
// badge text, the shortened fingerprint and a contact's presence line.
import type { Chat, Contact } from "../../app/types";
import { formatDate, momentText } from "../../components/dateFormat";

type T = (key: string, vars?: Record<string, string | number>) => string;

export type ChatRowData = Chat & {
  member_contact_ids?: string[];
  is_self_chat?: boolean;
  last_message_text?: string | null;
  last_message_at?: string | null;
  updated_at?: string | null;
  failed_count?: number;
  pinned_at?: string | null;
  // What a direct chat's row shows of its contact, carried by the chat list so that the rows
  // can be drawn before the contacts are read.
  peer_display_name?: string | null;
  peer_trust_status?: string | null;
  peer_has_avatar?: boolean;
};

export type ContactData = Contact & {
  display_name?: string;
  fingerprint?: string;
  presence_status?: string;
  last_seen_at?: string | null;
  public_key?: string;
  peer_id?: string;
  is_self?: boolean;
  peer_avatar_jpeg_base64?: string | null;
};

// Each contact list's contacts by id, with their places, made once per list: the lists are
// replaced, never changed in place, and a row, the chat header and the chat search ask for a
// chat's contact on each render (scanning 1000 contacts for each of 1000 chats took a search
// about a million comparisons).
const contactsById = new WeakMap<readonly ContactData[], Map<string, { at: number; contact: ContactData }>>();

function byId(contacts: readonly ContactData[]): Map<string, { at: number; contact: ContactData }> {
  let index = contactsById.get(contacts);
  if (!index) {
    index = new Map();
    contacts.forEach((contact, at) => {
      if (!index!.has(contact.local_id)) {
        index!.set(contact.local_id, { at, contact });
      }
    });
    contactsById.set(contacts, index);
  }
  return index;
}

// The direct chat's contact: of its members, the one first in `contacts`.
export function memberContact(chat: ChatRowData, contacts: readonly ContactData[]): ContactData | null {
  if (chat.chat_type !== "direct" || !chat.member_contact_ids) {
    return null;
  }
  const index = byId(contacts);
  let first: { at: number; contact: ContactData } | undefined;
  for (const id of chat.member_contact_ids) {
    const found = index.get(id);
    if (found && (!first || found.at < first.at)) {
      first = found;
    }
  }
  return first?.contact ?? null;
}

export function chatTitle(chat: ChatRowData, contact: ContactData | null, t: T): string {
  if (chat.is_self_chat) {
    return t("chat.notes");
  }
  return chat.title || contact?.display_name || chat.peer_display_name || t("chat.directChat");
}

// The direct chat's trust state as its row shows it: the contact's, or what the chat list
// carries of it before the contacts are read.
export function chatTrust(chat: ChatRowData, contact: ContactData | null): string | null {
  return contact ? (contact.trust_status ?? null) : (chat.peer_trust_status ?? null);
}

export function chatSubtitle(chat: ChatRowData, t: T): string {
  const text = (chat.last_message_text ?? "").trim();
  return text || t("chat.noMessagesYet");
}

export function unreadText(count: number): string {
  return count > 99 ? "99+" : String(count);
}

// The first `head` and last `tail` characters around "..."; a text no longer than the shortened
// form would be stays whole.
export function shortFingerprint(fp: string | undefined, head: number, tail: number): string {
  const value = fp ?? "";
  return value.length <= head + tail + 3 ? value : value.slice(0, head) + "..." + value.slice(-tail);
}

// A chat row's time in the interface's language: the clock time for today, else the date with
// two-digit day, month and year. Nothing for an absent or unreadable time.
export function shortTimeLabel(iso: string | null | undefined, locale: string, now = new Date()): string {
  if (!iso) {
    return "";
  }
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) {
    return "";
  }
  return formatDate(at, locale, sameDay(at, now) ? "clock" : "numericDate");
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// The locale's date and time of an instant, or "" for a missing or unreadable one (a peer's
// time that does not parse shows no date rather than "Invalid Date").
export function fullDateTime(iso: string | null | undefined, locale: string): string {
  const at = iso ? new Date(iso) : null;
  return at && !Number.isNaN(at.getTime()) ? formatDate(at, locale, "dateTime") : "";
}

// When a contact was last seen, as momentText writes it, or "" for a missing or unreadable time.
export function lastSeenText(iso: string | null | undefined, locale: string, now = new Date()): string {
  return iso ? momentText(new Date(iso), locale, now) : "";
}

// "online", else when the contact was last seen, else "offline".
export function contactPresenceText(contact: ContactData, t: T, locale: string, now = new Date()): string {
  if (contact.presence_status === "online") {
    return t("presence.online");
  }
  const seen = lastSeenText(contact.last_seen_at, locale, now);
  return seen ? t("presence.lastSeen", { time: seen }) : t("presence.offline");
}

// A divider's day: "Today", "Yesterday", else the day and the full month name in the page's
// language, with the year only when it is not the current one.
export function dayLabel(iso: string, t: T, locale: string, now = new Date()): string {
  const at = new Date(iso);
  if (sameDay(at, now)) {
    return t("chat.today");
  }
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(at, yesterday)) {
    return t("chat.yesterday");
  }
  return formatDate(at, locale, at.getFullYear() === now.getFullYear() ? "dayMonth" : "dayMonthYear");
}

export function filterChats(
  chats: readonly ChatRowData[],
  contacts: readonly ContactData[],
  query: string,
  t: T,
  locale: string,
): ChatRowData[] {
  const q = query.trim().toLocaleLowerCase(locale);
  if (!q) {
    return chats.slice();
  }
  return chats.filter((chat) => {
    const contact = memberContact(chat, contacts);
    return [chatTitle(chat, contact, t), contact?.display_name ?? "", chatSubtitle(chat, t)].some((s) =>
      s.toLocaleLowerCase(locale).includes(q),
    );
  });
}
