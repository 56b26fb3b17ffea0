// Pure rules of attachments in the chat pane: size texts, the limits of sending, the keys of
// uploads in flight, the proposed file name of a save, and what an attachment card shows for
// each transfer state.
import { isOptimistic, type Message } from "./messageModel";

export type MessageAttachmentView = {
  id: string;
  transfer_id: string;
  file_name: string;
  mime_type: string;
  media_kind: "image" | "video" | "audio" | "file" | string;
  size_bytes: number;
  sha256_b64?: string;
  status: string;
  bytes_transferred?: number;
  total_bytes?: number;
  sent_bytes?: number | null;
  receiver_decision?: "awaiting" | "accepted" | "declined" | string | null;
  terminal_reason?: string | null;
  sender_paused?: boolean;
  receiver_paused?: boolean;
  peer_transfer_control?: boolean;
};

export const SEND_LIMIT_BYTES = 1073741824;
export const ONE_CALL_LIMIT_BYTES = 8388608;
export const CHUNK_BYTES = 4194304;
export const DEFAULT_MIME = "application/octet-stream";

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;

export function sizeText(bytes: number, withGiB = false): string {
  if (bytes < KIB) {
    return bytes + " B";
  }
  if (bytes < MIB) {
    return (bytes / KIB).toFixed(1) + " KiB";
  }
  if (withGiB && bytes >= GIB) {
    return (bytes / GIB).toFixed(1) + " GiB";
  }
  return (bytes / MIB).toFixed(1) + " MiB";
}

export function attachmentOf(m: Message): MessageAttachmentView | null {
  const a = m.attachment as MessageAttachmentView | null | undefined;
  return a && typeof a === "object" && typeof a.id === "string" ? a : null;
}

// One key per attachment send in progress; the backend's copy of a message with the same chat,
// name and size is hidden while its optimistic copy stands for it.
export function inFlightKey(chatId: string, fileName: string, size: number): string {
  return [chatId, fileName, String(size)].join("\u0000");
}

export const uploadsInFlight = new Set<string>();

export function dropInFlightCopies(page: readonly Message[], inFlight: ReadonlySet<string> = uploadsInFlight): Message[] {
  if (inFlight.size === 0) {
    return page as Message[];
  }
  return page.filter((m) => {
    const a = attachmentOf(m);
    return !(m.direction === "outbound" && a && inFlight.has(inFlightKey(m.chat_id, a.file_name, a.size_bytes)));
  });
}

// The default name of the save dialog: characters no file system takes become "_".
export function saveFileName(name: string): string {
  const cleaned = name.replace(/[\\/:*?"<>|]/g, "_").trim();
  return cleaned === "" ? "attachment" : cleaned;
}

export type TextPart = { key: string; vars?: Record<string, string | number> };
export type TransferControls = { toggle: "pause" | "resume"; cancel: boolean; request: boolean };

export type CardView =
  | { kind: "awaiting" }
  // `chooseFile`: the file's bytes never reached the program (its upload was cut off), so sending
  // again means choosing the file again.
  | { kind: "ended"; reason: TextPart; sendAgain: boolean; chooseFile?: boolean }
  | { kind: "image" }
  | { kind: "video" }
  | { kind: "audio" }
  | {
      kind: "generic";
      spinning: boolean;
      status: TextPart | null;
      progress: number | null;
      legacyHint: boolean;
      controls: TransferControls | null;
    };

function percent(part: number, whole: number): number {
  if (!whole) {
    return 0;
  }
  return Math.min(100, Math.round((100 * part) / whole));
}

// What the card of an attachment shows: the first state that applies, from the receiver's
// decision over ended and deleted transfers to complete media and the generic file card.
export function attachmentCardView(m: Message, a: MessageAttachmentView, hasTransferHandler = true): CardView {
  const outbound = m.direction === "outbound";
  const decision = a.receiver_decision || "accepted";
  const complete = a.status === "available";
  const transferred = a.bytes_transferred ?? 0;
  const receivePercent = percent(transferred, a.total_bytes ?? 0);
  if (!outbound && decision === "awaiting") {
    return { kind: "awaiting" };
  }
  if (decision === "declined") {
    return outbound
      ? { kind: "ended", reason: { key: "attachments.declinedByPeer" }, sendAgain: true }
      : { kind: "ended", reason: { key: "attachments.declinedLocal" }, sendAgain: false };
  }
  if (outbound && a.terminal_reason === "upload_interrupted") {
    return { kind: "ended", reason: { key: "attachments.sendFailed" }, sendAgain: true, chooseFile: true };
  }
  if (a.terminal_reason === "sender_cancelled") {
    return outbound
      ? { kind: "ended", reason: { key: "attachments.transferCancelledLocal" }, sendAgain: true }
      : { kind: "ended", reason: { key: "attachments.transferCancelledBySender" }, sendAgain: false };
  }
  if (a.status === "deleted") {
    return { kind: "ended", reason: { key: "attachments.fileDeleted" }, sendAgain: false };
  }
  // Restored from a backup, which holds no file bytes: nothing is on its way, so it is marked
  // unavailable rather than waiting for a connection.
  if (a.status === "unavailable") {
    return { kind: "ended", reason: { key: "attachments.unavailable" }, sendAgain: false };
  }
  if (complete && (a.media_kind === "image" || a.media_kind === "video" || a.media_kind === "audio")) {
    return { kind: a.media_kind } as CardView;
  }

  const optimistic = isOptimistic(m.message_id);
  const finalizing = optimistic && a.transfer_id === "finalizing";
  const sent = a.sent_bytes ?? 0;
  const uploading = !optimistic && outbound && sent > 0 && sent < a.size_bytes && m.status !== "failed";
  const sendPercent = percent(sent, a.size_bytes);
  const pausedByMe = outbound ? !!a.sender_paused : !!a.receiver_paused;
  const pausedByPeer = outbound ? !!a.receiver_paused : !!a.sender_paused;
  const ended = !!a.terminal_reason;
  const outboundControllable = outbound && !optimistic && !ended && decision === "accepted" && (uploading || pausedByMe || pausedByPeer);
  const inboundControllable = !outbound && !complete && decision === "accepted" && !ended;
  const legacy = a.peer_transfer_control === false;
  const controllable = outboundControllable || inboundControllable;

  let status: TextPart | null = null;
  if (finalizing) {
    status = { key: "attachments.finalizing" };
  } else if (optimistic) {
    status = { key: "attachments.preparing", vars: { progress: receivePercent } };
  } else if (pausedByMe) {
    status = { key: "attachments.pausedByYou" };
  } else if (pausedByPeer) {
    status = { key: "attachments.pausedByPeer" };
  } else if (uploading) {
    status = { key: "attachments.sending", vars: { progress: sendPercent } };
  } else if (!complete) {
    status = transferred > 0 ? { key: "attachments.waiting", vars: { progress: receivePercent } } : { key: "attachments.waitingRoute" };
  }
  let progress: number | null = null;
  if (uploading) {
    progress = sendPercent;
  } else if (optimistic || (!complete && transferred > 0)) {
    progress = receivePercent;
  }
  return {
    kind: "generic",
    spinning: optimistic || uploading,
    status,
    progress,
    legacyHint: legacy && controllable,
    controls:
      hasTransferHandler && !legacy && controllable
        ? { toggle: pausedByMe ? "resume" : "pause", cancel: outbound, request: !outbound }
        : null,
  };
}

// The message menu's tests for the attachment items.
export function attachmentUsable(m: Message): boolean {
  const a = attachmentOf(m);
  return !!a && a.status === "available" && !m.deleted_at && !isOptimistic(m.message_id);
}

export function attachmentResendable(m: Message, own: boolean): boolean {
  const a = attachmentOf(m);
  return own && !!a && a.status !== "deleted" && !m.deleted_at;
}

export function attachmentDeletable(m: Message): boolean {
  const a = attachmentOf(m);
  return !!a && a.status !== "deleted" && !m.deleted_at && !isOptimistic(m.message_id);
}

export type ForwardCandidate = { chatId: string; name: string; self: boolean };
type ForwardChat = { id: string; chat_type?: string; title?: string | null; is_self_chat?: boolean; member_contact_ids?: string[] };
type ForwardContact = { local_id: string; display_name?: string };

// The forward dialog's targets: the self chat and direct chats, filtered by the query, Notes
// first and then by name, at most 10.
export function forwardCandidates(
  chats: readonly ForwardChat[],
  contacts: readonly ForwardContact[],
  query: string,
  t: (key: string) => string,
): ForwardCandidate[] {
  const q = query.trim().toLowerCase();
  const all = chats
    .filter((c) => c.is_self_chat || c.chat_type === "direct")
    .map((c) => {
      const member = contacts.find((k) => c.member_contact_ids?.includes(k.local_id));
      const name = c.is_self_chat ? t("chat.notes") : member?.display_name || c.title || t("chat.directChat");
      return { chatId: c.id, name, self: !!c.is_self_chat };
    });
  const picked = q === "" ? all.slice(0, 10) : all.filter((c) => c.name.toLowerCase().includes(q));
  return picked
    .sort((a, b) => (a.self !== b.self ? (a.self ? -1 : 1) : a.name.localeCompare(b.name)))
    .slice(0, 10);
}
