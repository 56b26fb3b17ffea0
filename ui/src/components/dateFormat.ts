// Dates and times in the page's language through one formatter per language and style. Building
// an Intl formatter costs far more than formatting with one (toLocaleTimeString with options
// builds a new one on every call), and the lists format a time for every row they render.

const STYLES = {
  clock: { hour: "2-digit", minute: "2-digit" },
  dayMonth: { day: "numeric", month: "short" },
  shortDate: { year: "numeric", month: "short", day: "numeric" },
  longDay: { weekday: "long", day: "numeric", month: "long", year: "numeric" },
  dateTime: { dateStyle: "long", timeStyle: "short" },
} satisfies Record<string, Intl.DateTimeFormatOptions>;

export type DateStyle = keyof typeof STYLES;

// Languages times styles stay few; the bound only keeps a page that switches languages often
// from holding formatters it no longer uses.
const MAX_FORMATTERS = 64;
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(locale: string, style: DateStyle): Intl.DateTimeFormat {
  const key = locale + "\u0000" + style;
  let found = formatters.get(key);
  if (!found) {
    found = new Intl.DateTimeFormat(locale, STYLES[style]);
    if (formatters.size >= MAX_FORMATTERS) {
      formatters.delete(formatters.keys().next().value as string);
    }
    formatters.set(key, found);
  }
  return found;
}

// The same text as the Date's own toLocale...String with the style's options, "Invalid Date"
// included.
export function formatDate(date: Date, locale: string, style: DateStyle): string {
  if (Number.isNaN(date.getTime())) {
    return "Invalid Date";
  }
  return formatter(locale, style).format(date);
}
