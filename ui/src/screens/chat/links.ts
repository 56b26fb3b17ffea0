// Links inside peer text. The text is split into plain runs and link runs; only web, mail and
// phone addresses become links, and they are opened through the page's external-link handler
// (the shell's opener inside the program's window). Everything else stays plain text.

const ALLOWED = new Set(["http:", "https:", "mailto:", "tel:"]);

// Candidates: scheme-qualified words, and bare "www." hosts taken as https.
const CANDIDATE = /\b(?:(?:https?:\/\/|mailto:|tel:)[^\s<>"']+|www\.[^\s<>"']+)/gi;
// Punctuation that ends a sentence rather than an address.
const TRAILING = /[.,;:!?)\]}'"]+$/;

export type TextPart = { kind: "text"; text: string } | { kind: "link"; text: string; href: string };

// The normalised address when it may be opened, else null.
export function safeLinkHref(raw: string): string | null {
  const candidate = /^www\./i.test(raw) ? "https://" + raw : raw;
  let url: URL;
  try {
    url = new URL(candidate);
  } catch {
    return null;
  }
  if (!ALLOWED.has(url.protocol)) {
    return null;
  }
  if ((url.protocol === "http:" || url.protocol === "https:") && !url.hostname) {
    return null;
  }
  return url.href;
}

export function splitLinks(text: string): TextPart[] {
  const parts: TextPart[] = [];
  let last = 0;
  for (const match of text.matchAll(CANDIDATE)) {
    let word = match[0];
    const start = match.index ?? 0;
    const tail = word.match(TRAILING);
    if (tail) {
      word = word.slice(0, word.length - tail[0].length);
    }
    const href = word ? safeLinkHref(word) : null;
    if (!href) {
      continue;
    }
    if (start > last) {
      parts.push({ kind: "text", text: text.slice(last, start) });
    }
    parts.push({ kind: "link", text: word, href });
    last = start + word.length;
  }
  if (last < text.length) {
    parts.push({ kind: "text", text: text.slice(last) });
  }
  return parts;
}
