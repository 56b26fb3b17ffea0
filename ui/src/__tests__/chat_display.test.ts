import { describe, expect, it } from "vitest";
import { sortContacts } from "../screens/contacts/ContactsPage";
import { headerPresenceText } from "../screens/chat/ChatHeader";
import { formatDate, momentText } from "../components/dateFormat";
import {
  chatTitle,
  contactPresenceText,
  dayLabel,
  filterChats,
  memberContact,
  shortFingerprint,
  shortTimeLabel,
  unreadText,
} from "../screens/main/display";

const t = (key: string) => ({ "chat.notes": "Notes", "chat.directChat": "Direct chat", "chat.noMessagesYet": "No messages yet" })[key] ?? key;

const contacts = [
  { local_id: "c1", display_name: "Ann", trust_status: "verified" },
  { local_id: "c2", display_name: "Émile", trust_status: "unverified" },
];

describe("chat rows", () => {
  const cases: { name: string; chat: Record<string, unknown>; title: string }[] = [
    { name: "the self chat is Notes", chat: { id: "s", is_self_chat: true, title: "x" }, title: "Notes" },
    { name: "an own title wins", chat: { id: "1", chat_type: "direct", title: "Work", member_contact_ids: ["c1"] }, title: "Work" },
    { name: "else the member contact's name", chat: { id: "1", chat_type: "direct", member_contact_ids: ["c2"] }, title: "Émile" },
    { name: "members are looked up in direct chats only", chat: { id: "1", chat_type: "group", member_contact_ids: ["c1"] }, title: "Direct chat" },
    { name: "an unknown member gives the fallback", chat: { id: "1", chat_type: "direct", member_contact_ids: ["zz"] }, title: "Direct chat" },
  ];
  for (const c of cases) {
    it(c.name, () => expect(chatTitle(c.chat, memberContact(c.chat as never, contacts), t)).toBe(c.title));
  }

  // The member that comes first in the contact list, however the chat orders its members; a
  // newer list (a renamed contact) is looked up anew.
  it.each<[string, string[], string | null]>([
    ["one member", ["c2"], "Émile"],
    ["two members, the list's order", ["c2", "c1"], "Ann"],
    ["an unknown id beside a known one", ["zz", "c2"], "Émile"],
    ["no known member", ["zz"], null],
  ])("the chat's contact: %s", (_, members, name) => {
    const chat = { id: "1", chat_type: "direct", member_contact_ids: members };
    expect(memberContact(chat, contacts)?.display_name ?? null).toBe(name);
    expect(memberContact(chat, contacts)?.display_name ?? null).toBe(name);
    const renamed = contacts.map((c) => ({ ...c, display_name: c.display_name + "!" }));
    expect(memberContact(chat, renamed)?.display_name ?? null).toBe(name === null ? null : name + "!");
  });

  // Kept texts are the formatter's own for that instant, the first time and every time after.
  it.each<[string | undefined, "clock" | "numericDate" | "dayMonth" | "dayMonthYear" | "dateTime", Intl.DateTimeFormatOptions]>([
    ["en", "clock", { hour: "numeric", minute: "2-digit" }],
    ["de", "clock", { hour: "numeric", minute: "2-digit" }],
    [undefined, "clock", { hour: "numeric", minute: "2-digit" }],
    [undefined, "numericDate", { day: "2-digit", month: "2-digit", year: "2-digit" }],
    ["de", "dayMonth", { day: "numeric", month: "long" }],
    ["fr", "dayMonthYear", { day: "numeric", month: "long", year: "numeric" }],
    ["en", "dateTime", { dateStyle: "long", timeStyle: "short" }],
  ])("formatDate %s %s", (locale, style, options) => {
    const instants = ["2026-03-01T08:05:00Z", "2026-03-01T08:06:00Z", "2025-12-31T23:59:59Z"].map((iso) => new Date(iso));
    for (let pass = 0; pass < 2; pass++) {
      for (const at of instants) {
        expect(formatDate(at, locale, style)).toBe(at.toLocaleString(locale, options));
      }
    }
    expect(formatDate(new Date("not a time"), locale, style)).toBe("Invalid Date");
  });

  // A chat row's time in the interface's language: the clock for today, else the date with two
  // digits for each of day, month and year (in whatever order that language puts them).
  const now = new Date(2026, 2, 15, 12, 0);
  const local = (...parts: [number, number, number, number, number]) => new Date(...parts).toISOString();
  const digitGroups = (text: string) => text.match(/\d+/g)?.sort() ?? [];
  it.each<[string, string | null | undefined, string[] | ""]>([
    ["this morning is its clock time", local(2026, 2, 15, 8, 5), ["05", "8"]],
    ["this afternoon is a 24-hour clock in German", local(2026, 2, 15, 17, 48), ["17", "48"]],
    ["late last night is a date, not a word", local(2026, 2, 14, 23, 59), ["03", "14", "26"]],
    ["earlier this year", local(2026, 0, 2, 9, 0), ["01", "02", "26"]],
    ["last year", local(2025, 11, 31, 9, 0), ["12", "25", "31"]],
    ["no time", null, ""],
    ["an empty time", "", ""],
    ["an unreadable time", "not a time", ""],
  ])("short time label: %s", (_, iso, want) => {
    const label = shortTimeLabel(iso, "de", now);
    if (want === "") {
      expect(label).toBe("");
    } else {
      expect(digitGroups(label)).toEqual(want);
      expect(label).not.toMatch(/Yesterday|Jan|Dec|Mar/i);
    }
  });

  // A divider's day in the page's language: the word for today and yesterday, else day and full
  // month, with the year only for another year.
  const td = (key: string) => ({ "chat.today": "Today", "chat.yesterday": "Yesterday" })[key] ?? key;
  it.each<[string, string, string, string]>([
    ["today", local(2026, 2, 15, 0, 1), "en-GB", "Today"],
    ["yesterday", local(2026, 2, 14, 23, 59), "en-GB", "Yesterday"],
    ["the day before", local(2026, 2, 13, 12, 0), "en-GB", "13 March"],
    ["this year, in German", local(2026, 0, 2, 12, 0), "de", "2. Januar"],
    ["last year", local(2025, 11, 31, 12, 0), "en-GB", "31 December 2025"],
    ["next year", local(2027, 0, 1, 12, 0), "en-GB", "1 January 2027"],
  ])("day label: %s", (_, iso, locale, want) => {
    expect(dayLabel(iso, td, locale, now)).toBe(want);
  });
  // Last-seen and device times: the language's word for today and yesterday with its clock, the
  // day and month with the clock this year, the full date otherwise; never another language's
  // "PM" or a second style.
  it.each<[string, string, string, string]>([
    ["today in English", local(2026, 2, 15, 17, 48), "en", "today 5:48 PM"],
    ["today in German", local(2026, 2, 15, 17, 48), "de", "heute 17:48"],
    ["yesterday in German", local(2026, 2, 14, 23, 59), "de", "gestern 23:59"],
    ["earlier this year in German", local(2026, 0, 2, 9, 5), "de", "2. Januar um 9:05"],
    ["last year in English", local(2025, 11, 31, 9, 0), "en", "December 31, 2025 at 9:00 AM"],
  ])("moment text: %s", (_, iso, locale, want) => {
    expect(momentText(new Date(iso), locale, now).replace(/\u202f/g, " ")).toBe(want);
  });
  it("moment text: Arabic keeps to Arabic words and marks", () => {
    const text = momentText(new Date(local(2026, 2, 15, 17, 48)), "ar", now);
    expect(text.startsWith("اليوم")).toBe(true);
    expect(text).not.toMatch(/AM|PM/);
    expect(momentText(new Date("not a time"), "ar", now)).toBe("");
  });
  it("day label: yesterday across a month's end", () => {
    expect(dayLabel(local(2026, 1, 28, 12, 0), td, "en-GB", new Date(2026, 2, 1, 9, 0))).toBe("Yesterday");
  });

  it("searches titles, names and the last text in lower case, keeping the order", () => {
    const chats = [
      { id: "1", chat_type: "direct", member_contact_ids: ["c2"], last_message_text: "see you" },
      { id: "2", chat_type: "direct", member_contact_ids: ["c1"], last_message_text: "Lunch?" },
      { id: "3", is_self_chat: true, last_message_text: "" },
    ];
    const ids = (q: string) => filterChats(chats, contacts, q, t, "en").map((c) => c.id);
    expect(ids("")).toEqual(["1", "2", "3"]);
    expect(ids("  ÉMI ")).toEqual(["1"]);
    expect(ids("lunch")).toEqual(["2"]);
    expect(ids("notes")).toEqual(["3"]);
    expect(ids("no messages")).toEqual(["3"]);
    expect(ids("nothing")).toEqual([]);
  });

  it("writes badges and shortened ids", () => {
    expect([1, 99, 100].map(unreadText)).toEqual(["1", "99", "99+"]);
    const cases: [string | undefined, string][] = [
      ["0123456789abcdefghijklmnopqrstuv", "0123456789ab...opqrstuv"],
      // As long as its shortened form would be, or one longer: whole, or cut.
      ["0123456789abcdefghijklm", "0123456789abcdefghijklm"],
      ["0123456789abcdefghijklmn", "0123456789ab...ghijklmn"],
      ["short", "short"],
      [undefined, ""],
    ];
    for (const [fp, shown] of cases) {
      expect(shortFingerprint(fp, 12, 8), String(fp)).toBe(shown);
    }
  });
});

describe("presence lines", () => {
  const seenAt = "2026-03-04T05:06:07Z";
  const seenText = momentText(new Date(seenAt), "en");
  const tp = (key: string, vars?: Record<string, string | number>) =>
    ({ "presence.online": "online", "presence.offline": "offline", "presence.lastSeen": "Last seen " + vars?.time })[key] ?? key;
  const direct = { id: "1", chat_type: "direct" };
  // [case, contact, contacts page line, chat header line]
  const cases: [string, Record<string, unknown> | null, string, string][] = [
    ["online wins over a known last-seen time", { local_id: "a", presence_status: "online", last_seen_at: seenAt }, "online", "online"],
    ["offline with a last-seen time shows that time", { local_id: "a", presence_status: "offline", last_seen_at: seenAt }, "Last seen " + seenText, "Last seen " + seenText],
    ["no last-seen time is offline", { local_id: "a", presence_status: "offline", last_seen_at: null }, "offline", "offline"],
    ["an unreadable last-seen time is offline", { local_id: "a", last_seen_at: "not a time" }, "offline", "offline"],
  ];
  it.each(cases)("%s", (_, contact, pageLine, headerLine) => {
    expect(contactPresenceText(contact as never, tp, "en")).toBe(pageLine);
    expect(headerPresenceText(direct, contact as never, tp, "en")).toBe(headerLine);
  });
  it("shows nothing for the notes chat, offline for a direct chat whose contact is not listed yet, and the kind of other chats", () => {
    const online = { local_id: "a", presence_status: "online" };
    expect(headerPresenceText({ id: "s", chat_type: "direct", is_self_chat: true }, online, tp, "en")).toBe("");
    expect(headerPresenceText(direct, null, tp, "en")).toBe("offline");
    expect(headerPresenceText({ id: "g", chat_type: "group" }, online, tp, "en")).toBe("group");
  });
});

describe("contact order", () => {
  it("puts oneself first and blocked contacts last, then by name", () => {
    const list = [
      { local_id: "b", display_name: "Zed", trust_status: "blocked" },
      { local_id: "x", display_name: "bea" },
      { local_id: "me", display_name: "Me", is_self: true },
      { local_id: "a", display_name: "Ann" },
    ];
    expect(sortContacts(list, "en").map((c) => c.local_id)).toEqual(["me", "a", "x", "b"]);
  });
});

describe("emoji", () => {
  it("holds the 156 emoji once each", async () => {
    const { EMOJI } = await import("../screens/chat/EmojiPicker");
    expect(EMOJI.length).toBe(156);
    expect(new Set(EMOJI).size).toBe(156);
  });
  it("replaces the selection or inserts at the caret, the caret after the emoji", async () => {
    const { insertAt } = await import("../screens/chat/EmojiPicker");
    const cases: [string, number | null, number | null, { text: string; caret: number }][] = [
      ["hello world", 6, 11, { text: "hello 👍", caret: 8 }],
      ["ab", 1, 1, { text: "a👍b", caret: 3 }],
      ["ab", null, null, { text: "ab👍", caret: 4 }],
    ];
    for (const [text, start, end, want] of cases) {
      expect(insertAt(text, start, end, "👍")).toEqual(want);
    }
  });
});
