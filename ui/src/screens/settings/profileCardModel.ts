// The own profile card as the editor holds it, and the checks the page makes before sending it:
// the same limits and rules the backend applies (which has the last word), so a mistake is named
// at its field instead of refusing the whole card.

export const VISIBILITIES = ["contacts", "favorites_only"] as const;
export type Visibility = (typeof VISIBILITIES)[number];
export const LINK_TYPES = ["website", "telegram", "whatsapp", "vk", "instagram", "facebook", "youtube", "tiktok", "other"] as const;
export const FIELD_NAMES = ["about", "status", "mood", "email", "phone"] as const;
export type FieldName = (typeof FIELD_NAMES)[number];
export const FIELD_LIMITS: Record<FieldName, number> = { about: 2000, status: 140, mood: 64, email: 254, phone: 40 };
export const URL_LIMIT = 2048;
export const LABEL_LIMIT = 80;
export const MAX_LINKS = 10;
const SCHEMES = ["http", "https", "mailto", "tel", "tg"];

export type CardField = { value: string; visibility: Visibility };
export type CardLink = { type: string; label: string; url: string; visibility: Visibility };
export type CardForm = Record<FieldName, CardField> & { links: CardLink[] };

export type CardError =
  | { at: FieldName; kind: "tooLong"; max: number }
  | { at: FieldName; kind: "email" | "phone" }
  | { at: number; kind: "tooLong"; max: number }
  | { at: number; kind: "linkType" | "linkUrlRequired" | "linkUrl" };

function visibility(raw: unknown): Visibility {
  return raw === "favorites_only" ? "favorites_only" : "contacts";
}

function text(raw: unknown): string {
  return typeof raw === "string" ? raw : "";
}

// The form of a card as the backend answers it (missing parts empty).
export function formFromCard(raw: unknown): CardForm {
  const card = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const field = (name: FieldName): CardField => {
    const f = (card[name] && typeof card[name] === "object" ? card[name] : {}) as Record<string, unknown>;
    return { value: text(f.value), visibility: visibility(f.visibility) };
  };
  const links = Array.isArray(card.links) ? card.links : [];
  return {
    about: field("about"),
    status: field("status"),
    mood: field("mood"),
    email: field("email"),
    phone: field("phone"),
    links: links.map((l) => {
      const link = (l && typeof l === "object" ? l : {}) as Record<string, unknown>;
      return { type: text(link.type) || "website", label: text(link.label), url: text(link.url), visibility: visibility(link.visibility) };
    }),
  };
}

// The record the backend takes: a blank label is left out.
export function cardFromForm(form: CardForm) {
  const field = (f: CardField) => ({ value: f.value, visibility: f.visibility });
  return {
    about: field(form.about),
    status: field(form.status),
    mood: field(form.mood),
    email: field(form.email),
    phone: field(form.phone),
    links: form.links.map((l) => ({ type: l.type, label: l.label.trim() ? l.label : null, url: l.url, visibility: l.visibility })),
  };
}

// Characters as the backend counts them: code points.
function length(value: string): number {
  return [...value].length;
}

export function cardErrors(form: CardForm): CardError[] {
  const errors: CardError[] = [];
  for (const name of FIELD_NAMES) {
    const value = form[name].value.trim();
    if (length(value) > FIELD_LIMITS[name]) {
      errors.push({ at: name, kind: "tooLong", max: FIELD_LIMITS[name] });
    }
  }
  const email = form.email.value.trim();
  if (email) {
    const parts = email.split("@");
    if (/\s/u.test(email) || parts.length !== 2 || !parts[0] || !parts[1].includes(".")) {
      errors.push({ at: "email", kind: "email" });
    }
  }
  if (!/^[0-9 ()+\-.]*$/.test(form.phone.value.trim())) {
    errors.push({ at: "phone", kind: "phone" });
  }
  form.links.forEach((link, i) => {
    const url = link.url.trim();
    const label = link.label.trim();
    if (!url) {
      if (label) {
        errors.push({ at: i, kind: "linkUrlRequired" });
      }
      return;
    }
    if (length(url) > URL_LIMIT) {
      errors.push({ at: i, kind: "tooLong", max: URL_LIMIT });
    } else if (length(label) > LABEL_LIMIT) {
      errors.push({ at: i, kind: "tooLong", max: LABEL_LIMIT });
    }
    const colon = url.indexOf(":");
    if (colon <= 0 || colon === url.length - 1 || !SCHEMES.includes(url.slice(0, colon).toLowerCase())) {
      errors.push({ at: i, kind: "linkUrl" });
    }
    if (!(LINK_TYPES as readonly string[]).includes(link.type.trim() || "website")) {
      errors.push({ at: i, kind: "linkType" });
    }
  });
  return errors;
}
