import { describe, expect, it } from "vitest";
import {
  attachmentCardView,
  attachmentDeletable,
  attachmentResendable,
  attachmentUsable,
  type CardView,
  dropInFlightCopies,
  forwardCandidates,
  inFlightKey,
  type MessageAttachmentView,
  saveFileName,
  sizeText,
} from "../screens/chat/attachmentModel";
import type { Message } from "../screens/chat/messageModel";

function file(over: Partial<MessageAttachmentView> = {}): MessageAttachmentView {
  return {
    id: "att",
    transfer_id: "tr",
    file_name: "clip.bin",
    mime_type: "application/octet-stream",
    media_kind: "file",
    size_bytes: 1000,
    status: "receiving",
    bytes_transferred: 0,
    total_bytes: 1000,
    sent_bytes: 0,
    receiver_decision: "accepted",
    terminal_reason: null,
    sender_paused: false,
    receiver_paused: false,
    peer_transfer_control: true,
    ...over,
  };
}

function message(direction: "inbound" | "outbound", a: MessageAttachmentView, over: Partial<Message> = {}): Message {
  return {
    message_id: "m1",
    chat_id: "c1",
    sender_public_key: "k",
    direction,
    text: "",
    status: "sent",
    created_at: "2026-03-01T10:00:00+00:00",
    display_at: "2026-03-01T10:00:00+00:00",
    attachment: a,
    ...over,
  };
}

type Generic = Extract<CardView, { kind: "generic" }>;

describe("attachment card states", () => {
  it.each<[string, Message, Partial<CardView> & { kind: CardView["kind"] }]>([
    ["an inbound image awaiting a decision shows the decision, not the media", message("inbound", file({ media_kind: "image", status: "available", receiver_decision: "awaiting" })), { kind: "awaiting" }],
    ["an outbound file awaiting the peer is a sending card", message("outbound", file({ receiver_decision: "awaiting", status: "available" })), { kind: "generic" }],
    ["declined here", message("inbound", file({ receiver_decision: "declined" })), { kind: "ended", reason: { key: "attachments.declinedLocal" }, sendAgain: false }],
    ["declined by the peer", message("outbound", file({ receiver_decision: "declined" })), { kind: "ended", reason: { key: "attachments.declinedByPeer" }, sendAgain: true }],
    ["cancelled by me as sender", message("outbound", file({ terminal_reason: "sender_cancelled" })), { kind: "ended", reason: { key: "attachments.transferCancelledLocal" }, sendAgain: true }],
    ["cancelled by the sender", message("inbound", file({ terminal_reason: "sender_cancelled" })), { kind: "ended", reason: { key: "attachments.transferCancelledBySender" }, sendAgain: false }],
    [
      "an upload cut off by a closed page: sent again by choosing the file again",
      message("outbound", file({ status: "failed", terminal_reason: "upload_interrupted", media_kind: "video" })),
      { kind: "ended", reason: { key: "attachments.sendFailed" }, sendAgain: true, chooseFile: true },
    ],
    ["the local copy deleted", message("inbound", file({ status: "deleted", media_kind: "image" })), { kind: "ended", reason: { key: "attachments.fileDeleted" }, sendAgain: false }],
    ["restored from a backup without its bytes (sent)", message("outbound", file({ status: "unavailable" })), { kind: "ended", reason: { key: "attachments.unavailable" }, sendAgain: false }],
    ["restored from a backup without its bytes (received)", message("inbound", file({ status: "unavailable", media_kind: "image" })), { kind: "ended", reason: { key: "attachments.unavailable" }, sendAgain: false }],
    ["a complete image", message("inbound", file({ status: "available", media_kind: "image" })), { kind: "image" }],
    ["a complete video", message("outbound", file({ status: "available", media_kind: "video" })), { kind: "video" }],
    ["a complete audio", message("inbound", file({ status: "available", media_kind: "audio" })), { kind: "audio" }],
    ["an incomplete video is a file card", message("inbound", file({ media_kind: "video" })), { kind: "generic" }],
    ["no decision recorded counts as accepted", message("inbound", file({ receiver_decision: null, status: "available" })), { kind: "generic" }],
  ])("%s", (_, m, expected) => {
    expect(attachmentCardView(m, m.attachment as MessageAttachmentView)).toMatchObject(expected);
  });

  it.each<[string, Message, Partial<Generic>]>([
    [
      "receiving before the first byte waits for a route, with pause and request",
      message("inbound", file()),
      { spinning: false, status: { key: "attachments.waitingRoute" }, progress: null, controls: { toggle: "pause", cancel: false, request: true } },
    ],
    [
      "receiving shows the rounded percent and its bar",
      message("inbound", file({ bytes_transferred: 333 })),
      { status: { key: "attachments.waiting", vars: { progress: 33 } }, progress: 33 },
    ],
    [
      "receive progress is capped at 100",
      message("inbound", file({ bytes_transferred: 1500 })),
      { status: { key: "attachments.waiting", vars: { progress: 100 } }, progress: 100 },
    ],
    [
      "paused by me offers resume",
      message("inbound", file({ bytes_transferred: 10, receiver_paused: true })),
      { status: { key: "attachments.pausedByYou" }, controls: { toggle: "resume", cancel: false, request: true } },
    ],
    [
      "paused by the peer still offers pause",
      message("inbound", file({ bytes_transferred: 10, sender_paused: true })),
      { status: { key: "attachments.pausedByPeer" }, controls: { toggle: "pause", cancel: false, request: true } },
    ],
    [
      "uploading shows the send percent, a spinner, pause and cancel",
      message("outbound", file({ status: "available", sent_bytes: 250 })),
      { spinning: true, status: { key: "attachments.sending", vars: { progress: 25 } }, progress: 25, controls: { toggle: "pause", cancel: true, request: false } },
    ],
    [
      "a failed outbound message is not uploading",
      message("outbound", file({ status: "available", sent_bytes: 250 }), { status: "failed" }),
      { spinning: false, status: null, progress: null, controls: null },
    ],
    [
      "an outbound file paused by me offers resume and cancel",
      message("outbound", file({ status: "available", sender_paused: true })),
      { status: { key: "attachments.pausedByYou" }, controls: { toggle: "resume", cancel: true, request: false } },
    ],
    [
      "a sent outbound file shows only its size",
      message("outbound", file({ status: "available", sent_bytes: 1000 })),
      { spinning: false, status: null, progress: null, controls: null, legacyHint: false },
    ],
    [
      "a peer without transfer control gets the hint and no controls",
      message("inbound", file({ bytes_transferred: 10, peer_transfer_control: false })),
      { legacyHint: true, controls: null },
    ],
    [
      "an ended transfer without a known reason offers nothing",
      message("inbound", file({ terminal_reason: "failed" })),
      { controls: null, legacyHint: false },
    ],
    [
      "the optimistic copy shows preparing with the upload percent",
      message("outbound", file({ transfer_id: "", status: "pending", bytes_transferred: 500 }), { message_id: "optimistic-1" }),
      { spinning: true, status: { key: "attachments.preparing", vars: { progress: 50 } }, progress: 50, controls: null },
    ],
    [
      "the optimistic copy past its last chunk is finalizing",
      message("outbound", file({ transfer_id: "finalizing", status: "pending", bytes_transferred: 1000 }), { message_id: "optimistic-1" }),
      { status: { key: "attachments.finalizing" }, progress: 100 },
    ],
    [
      "a file of size 0 has 0 percent",
      message("inbound", file({ size_bytes: 0, total_bytes: 0, bytes_transferred: 1 })),
      { status: { key: "attachments.waiting", vars: { progress: 0 } } },
    ],
  ])("generic card: %s", (_, m, expected) => {
    const view = attachmentCardView(m, m.attachment as MessageAttachmentView);
    expect(view.kind).toBe("generic");
    expect(view).toMatchObject(expected);
  });

  it("shows no controls without a transfer handler", () => {
    const m = message("inbound", file({ bytes_transferred: 5 }));
    expect(attachmentCardView(m, m.attachment as MessageAttachmentView, false)).toMatchObject({ kind: "generic", controls: null });
  });
});

describe("menu tests of attachments", () => {
  const available = file({ status: "available" });
  it.each<[string, Message, boolean, { usable: boolean; resendable: boolean; deletable: boolean }]>([
    ["an own available file", message("outbound", available), true, { usable: true, resendable: true, deletable: true }],
    ["a received incomplete file", message("inbound", file()), false, { usable: false, resendable: false, deletable: true }],
    ["a deleted local copy", message("inbound", file({ status: "deleted" })), false, { usable: false, resendable: false, deletable: false }],
    ["a deleted message", message("outbound", available, { deleted_at: "2026-03-01T10:00:00+00:00" }), true, { usable: false, resendable: false, deletable: false }],
    ["an optimistic copy", message("outbound", available, { message_id: "optimistic-9" }), true, { usable: false, resendable: true, deletable: false }],
  ])("%s", (_, m, own, expected) => {
    expect({ usable: attachmentUsable(m), resendable: attachmentResendable(m, own), deletable: attachmentDeletable(m) }).toEqual(expected);
  });
});

describe("size texts", () => {
  it.each([
    [0, false, "0 B"],
    [1023, false, "1023 B"],
    [1024, false, "1.0 KiB"],
    [1536, false, "1.5 KiB"],
    [1048575, false, "1024.0 KiB"],
    [1048576, false, "1.0 MiB"],
    [1073741824, false, "1024.0 MiB"],
    [1073741824, true, "1.0 GiB"],
    [1073741823, true, "1024.0 MiB"],
  ])("%s bytes (GiB %s) is %s", (bytes, gib, text) => {
    expect(sizeText(bytes, gib)).toBe(text);
  });
});

describe("save dialog name", () => {
  it.each([
    ["a:b?.txt", "a_b_.txt"],
    ['<x>|"y"*\\z/', "_x___y___z_"],
    ["  report.pdf  ", "report.pdf"],
    ["   ", "attachment"],
    ["", "attachment"],
  ])("%j proposes %j", (name, expected) => {
    expect(saveFileName(name)).toBe(expected);
  });
});

describe("uploads in flight", () => {
  it("hides only the backend's outbound copy with the same chat, name and size", () => {
    const inFlight = new Set([inFlightKey("c1", "clip.bin", 1000)]);
    const page = [
      message("outbound", file(), { message_id: "same" }),
      message("outbound", file({ size_bytes: 1001 }), { message_id: "other-size" }),
      message("outbound", file(), { message_id: "other-chat", chat_id: "c2" }),
      message("inbound", file(), { message_id: "inbound" }),
      message("outbound", file({ file_name: "clip.bin\u0000" }), { message_id: "name-with-nul" }),
      { ...message("outbound", file()), message_id: "text-only", attachment: null },
    ];
    expect(dropInFlightCopies(page, inFlight).map((m) => m.message_id)).toEqual(["other-size", "other-chat", "inbound", "name-with-nul", "text-only"]);
  });
});

describe("forward targets", () => {
  const t = (key: string) => ({ "chat.notes": "Notes", "chat.directChat": "Direct chat" })[key] ?? key;
  const contacts = Array.from({ length: 14 }, (_, i) => ({ local_id: "k" + i, display_name: "Zed " + String(i).padStart(2, "0") }));
  const chats = [
    ...contacts.map((c, i) => ({ id: "d" + i, chat_type: "direct", member_contact_ids: [c.local_id], title: "ignored" })),
    { id: "g", chat_type: "group", title: "Group" },
    { id: "self", chat_type: "direct", is_self_chat: true },
    { id: "untitled", chat_type: "direct", member_contact_ids: [] },
    { id: "titled", chat_type: "direct", member_contact_ids: [], title: "Alpha" },
  ];

  it("takes at most 10 with an empty query, Notes first, then by name", () => {
    const list = forwardCandidates(chats, contacts, "  ", t);
    expect(list).toHaveLength(10);
    expect(list.map((c) => c.name)).toEqual(["Zed 00", "Zed 01", "Zed 02", "Zed 03", "Zed 04", "Zed 05", "Zed 06", "Zed 07", "Zed 08", "Zed 09"]);
    const withSelfEarly = forwardCandidates([chats[14 + 1], ...chats], contacts, "", t);
    expect(withSelfEarly[0]).toEqual({ chatId: "self", name: "Notes", self: true });
  });

  it("filters by the trimmed lower-cased query and names chats without a contact", () => {
    expect(forwardCandidates(chats, contacts, " ZED 1", t).map((c) => c.chatId)).toEqual(["d10", "d11", "d12", "d13"]);
    expect(forwardCandidates(chats, contacts, "alp", t)).toEqual([{ chatId: "titled", name: "Alpha", self: false }]);
    expect(forwardCandidates(chats, contacts, "direct", t)).toEqual([{ chatId: "untitled", name: "Direct chat", self: false }]);
    expect(forwardCandidates(chats, contacts, "group", t)).toEqual([]);
  });
});
