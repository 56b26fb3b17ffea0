// What the tests that mount the whole shell share: the backend's answers for an unlocked
// profile with the given lists, and waiting for the document to reach a state.
import { act } from "react";
import { vi } from "vitest";
import type { Reply } from "../api/transport";

// A direct chat with these member contacts and no messages, as list_chats gives it.
export function directChat(id: string, members: string[], extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id,
    chat_type: "direct",
    member_contact_ids: members,
    unread_count: 0,
    title: null,
    created_at: "2026-01-01T10:00:00Z",
    updated_at: "2026-01-01T10:00:00Z",
    failed_count: 0,
    last_message_text: null,
    last_message_at: null,
    ...extra,
  };
}

export const ok = (value: unknown): Reply => ({ ok: true, value });

// The answer of an unlocked, running profile "me" (Bob) with these contacts and chats; every chat
// has no messages, and commands not named here answer null.
export function unlockedAnswer(cmd: string, lists: { contacts: unknown[]; chats: unknown[] }): Reply {
  switch (cmd) {
    case "get_app_status":
      return ok({ initialized: true, locked: false, p2p_node_status: "running", connected_peers: 1 });
    case "get_my_profile":
      return ok({ public_id: "me", display_name: "Bob", public_key: "kb" });
    case "list_contacts":
      return ok(lists.contacts);
    case "list_chats":
      // A fresh parse each time, as the socket gives.
      return ok(JSON.parse(JSON.stringify(lists.chats)));
    case "get_chat_messages_page":
    case "get_chat_messages_delta":
    case "get_chat_message_states":
      return ok([]);
    default:
      return ok(null);
  }
}

// The document has no audio output: the sounds (and their unlocking in the first key press or
// click) play nothing. Restored by vi.restoreAllMocks.
export function muteAudio() {
  vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
}

export async function until(what: string, cond: () => boolean, ms = 5000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) {
      throw new Error("timed out waiting for " + what);
    }
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
  }
}

// A window of the desktop width, or a narrow one (the phone layout's media query matches).
export function windowWidth(narrow: boolean) {
  window.matchMedia = ((query: string) => ({
    matches: narrow && query.includes("max-width"),
    media: query,
    addEventListener: () => {},
    removeEventListener: () => {},
  })) as unknown as typeof window.matchMedia;
}
