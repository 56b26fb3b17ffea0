// Pure helpers of the shell's refreshes.
import type { Chat, Contact } from "./types";

// Lists whose command this build of the program does not have yet answer with the shell's
// "Command <name> not found" text; the lists are then empty, so that the profile screens and
// the main layout work before every list command exists.
export function isMissingCommand(error: unknown, command: string): boolean {
  return typeof error === "string" && error === "Command " + command + " not found";
}

export async function listOrEmpty<T>(command: string, call: () => Promise<T[]>): Promise<T[]> {
  try {
    return await call();
  } catch (e) {
    if (isMissingCommand(e, command)) {
      return [];
    }
    throw e;
  }
}

export function keepOrFirst(chats: Chat[], selected: string | null): string | null {
  if (selected && chats.some((c) => c.id === selected)) {
    return selected;
  }
  return chats[0]?.id ?? null;
}

export type TrayState =
  | "offline"
  | "new_message"
  | "warning_blocked"
  | "muted_dnd"
  | "connected_secure"
  | "syncing";

export function badgeCount(chats: Chat[], contacts: Contact[]): number {
  const unread = chats.reduce((sum, c) => sum + Math.max(0, c.unread_count ?? 0), 0);
  return unread + contacts.filter((c) => c.trust_status === "pending").length;
}

// A set that forgets its oldest entries beyond `limit`.
export class BoundedSet {
  private readonly items = new Set<string>();
  constructor(private readonly limit = 256) {}

  has(item: string): boolean {
    return this.items.has(item);
  }

  // False when already present; otherwise adds it.
  add(item: string): boolean {
    if (this.items.has(item)) {
      return false;
    }
    this.items.add(item);
    while (this.items.size > this.limit) {
      const oldest = this.items.values().next().value as string;
      this.items.delete(oldest);
    }
    return true;
  }

  clear(): void {
    this.items.clear();
  }
}

// `next` with every element that holds the same fields as the one at its place in `previous`
// replaced by that earlier object, and `previous` itself when nothing changed: a poll that finds
// the same contacts or chats then hands the screens the same objects, so that rows, memoised
// lookups and the open chat's message rows are not drawn again every few seconds.
export function keepUnchanged<T extends object>(previous: readonly T[], next: T[]): T[] {
  let changed = previous.length !== next.length;
  const out = next.map((item, i) => {
    const old = previous[i];
    if (old !== undefined && sameFields(old, item)) {
      return old;
    }
    changed = true;
    return item;
  });
  return changed ? out : (previous as T[]);
}

function sameFields(a: object, b: object): boolean {
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  if (keys.length !== Object.keys(right).length) {
    return false;
  }
  for (const key of keys) {
    const x = left[key];
    const y = right[key];
    if (x === y) {
      continue;
    }
    // Nested values (a profile card, a member list) are small; compare their text.
    if (typeof x !== "object" || typeof y !== "object" || x === null || y === null || JSON.stringify(x) !== JSON.stringify(y)) {
      return false;
    }
  }
  return true;
}
