// Pure rules of the contact profile and chat statistics dialogs.

export const FILE_KINDS = ["image", "video", "audio", "file"] as const;
export type FileKind = (typeof FILE_KINDS)[number];
export const STATS_PAGE_SIZE = 10;

// The denied kinds after a checkbox change: the kind leaves the list, and goes to its end when it
// is being unchecked (denied).
export function toggleDeniedKind(denied: readonly string[], kind: FileKind, allowed: boolean): string[] {
  const rest = denied.filter((k) => k !== kind);
  return allowed ? rest : [...rest, kind];
}

export function statsPageCount(filesTotal: number): number {
  return Math.max(1, Math.ceil((Number.isFinite(filesTotal) ? filesTotal : 0) / STATS_PAGE_SIZE));
}

export type ProfileExtensions = {
  about?: { value?: string };
  status?: { value?: string };
  mood?: { value?: string };
  email?: { value?: string };
  phone?: { value?: string };
  links?: { url?: string; label?: string }[];
};

export type ProfileField =
  | { kind: "about"; text: string }
  | { kind: "status"; text: string }
  | { kind: "mood"; text: string }
  | { kind: "email" | "phone"; text: string; href: string }
  | { kind: "link"; text: string; href: string | null };

// What the information section shows, in order: trimmed values only; a link keeps its address
// as `href` only when `linkHref` accepts it, and is shown as text otherwise.
export function profileFields(ext: ProfileExtensions | null | undefined, linkHref: (raw: string) => string | null): ProfileField[] {
  if (!ext || typeof ext !== "object") {
    return [];
  }
  const value = (f?: { value?: string }) => (typeof f?.value === "string" ? f.value.trim() : "");
  const out: ProfileField[] = [];
  if (value(ext.about)) {
    out.push({ kind: "about", text: value(ext.about) });
  }
  for (const kind of ["status", "mood"] as const) {
    if (value(ext[kind])) {
      out.push({ kind, text: value(ext[kind]) });
    }
  }
  if (value(ext.email)) {
    out.push({ kind: "email", text: value(ext.email), href: "mailto:" + value(ext.email) });
  }
  if (value(ext.phone)) {
    out.push({ kind: "phone", text: value(ext.phone), href: "tel:" + value(ext.phone) });
  }
  for (const link of Array.isArray(ext.links) ? ext.links : []) {
    const url = typeof link?.url === "string" ? link.url.trim() : "";
    if (!url) {
      continue;
    }
    const label = typeof link.label === "string" ? link.label.trim() : "";
    out.push({ kind: "link", text: label || url, href: linkHref(url) });
  }
  return out;
}
