// Dates and times in the page's language through one formatter per language and style. Building
// an Intl formatter costs far more than formatting with one (toLocaleTimeString with options
// builds a new one on every call), and the lists format a time for every row they render; each
// formatter also keeps the texts it made, since formatting itself still costs a few
// microseconds and the same rows (and the same times) are drawn again and again.

const STYLES = {
  // The hour as the language writes it: "5:48 PM" in English, "17:48" in German.
  clock: { hour: "numeric", minute: "2-digit" },
  numericDate: { day: "2-digit", month: "2-digit", year: "2-digit" },
  dayMonth: { day: "numeric", month: "long" },
  dayMonthYear: { day: "numeric", month: "long", year: "numeric" },
  dateTime: { dateStyle: "long", timeStyle: "short" },
  dayMonthClock: { day: "numeric", month: "long", hour: "numeric", minute: "2-digit" },
} satisfies Record<string, Intl.DateTimeFormatOptions>;

export type DateStyle = keyof typeof STYLES;

// Languages times styles stay few; the bound only keeps a page that switches languages often
// from holding formatters it no longer uses.
const MAX_FORMATTERS = 64;
// Texts kept per formatter; the oldest goes first beyond this.
const MAX_TEXTS = 4096;
type Formatter = { format: Intl.DateTimeFormat; texts: Map<number, string> };
const formatters = new Map<string, Formatter>();

// `locale` undefined is the webview's own default locale rather than the page's language.
function formatter(locale: string | undefined, style: DateStyle): Formatter {
  const key = (locale ?? "") + "\u0000" + style;
  let found = formatters.get(key);
  if (!found) {
    found = { format: new Intl.DateTimeFormat(locale, STYLES[style]), texts: new Map() };
    if (formatters.size >= MAX_FORMATTERS) {
      formatters.delete(formatters.keys().next().value as string);
    }
    formatters.set(key, found);
  }
  return found;
}

// The same text as the Date's own toLocale...String with the style's options, "Invalid Date"
// included; an undefined locale is the webview's default one.
export function formatDate(date: Date, locale: string | undefined, style: DateStyle): string {
  const at = date.getTime();
  if (Number.isNaN(at)) {
    return "Invalid Date";
  }
  // The formatter fixed its time zone when it was made, so a kept text stays what it would give.
  const { format, texts } = formatter(locale, style);
  let text = texts.get(at);
  if (text === undefined) {
    text = format.format(at);
    if (texts.size >= MAX_TEXTS) {
      texts.delete(texts.keys().next().value as number);
    }
    texts.set(at, text);
  }
  return text;
}

const dayWords = new Map<string, Intl.RelativeTimeFormat>();

// The language's own word for the day `offset` days from today ("today", "heute", "اليوم").
function dayWord(locale: string | undefined, offset: number): string {
  const key = locale ?? "";
  let words = dayWords.get(key);
  if (!words) {
    words = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });
    if (dayWords.size >= MAX_FORMATTERS) {
      dayWords.delete(dayWords.keys().next().value as string);
    }
    dayWords.set(key, words);
  }
  return words.format(offset, "day");
}

function startOfDay(at: Date): number {
  return new Date(at.getFullYear(), at.getMonth(), at.getDate()).getTime();
}

// The calendar days from `at` to `now` in local time (0 today, 1 yesterday, negative ahead).
function daysBefore(at: Date, now: Date): number {
  return Math.round((startOfDay(now) - startOfDay(at)) / 86_400_000);
}

// A moment as a person reads it in the interface's language: "today 17:48", "yesterday 9:05 AM",
// the day and month with the clock within this year, else the full date and time. "" for an
// unreadable time.
export function momentText(date: Date, locale: string | undefined, now = new Date()): string {
  if (Number.isNaN(date.getTime())) {
    return "";
  }
  const days = daysBefore(date, now);
  if (days === 0 || days === 1) {
    return dayWord(locale, -days) + " " + formatDate(date, locale, "clock");
  }
  return formatDate(date, locale, date.getFullYear() === now.getFullYear() ? "dayMonthClock" : "dateTime");
}
