// What the chat pane does with files: the background send of a chosen file behind its
// optimistic message, and the message menu's save, share, forward, resend and delete-file.
import { api } from "../../api/commands";
import { errorCode, isDiskFull } from "../../api/errors";
import { invoke, isInsideShell } from "../../api/transport";
import { logFailed } from "../../app/failures";
import { base64ToBytes } from "../../device/files";
import { hasNativeBridge, shareBase64File, writeContentUriFromFile } from "../../device/bridge";
import { mediaSchemeUrl } from "../../media/mediaAddress";
import {
  attachmentOf,
  DEFAULT_MIME,
  inFlightKey,
  type MessageAttachmentView,
  saveFileName,
  SEND_LIMIT_BYTES,
  sizeText,
  uploadsInFlight,
} from "./attachmentModel";
import { uploadAttachment } from "./attachmentUpload";
import { type Message, mergeMessages, replaceMessage } from "./messageModel";

type T = (key: string, vars?: Record<string, string | number>) => string;

export type PaneAccess = {
  list: () => Message[];
  store: (next: Message[]) => void;
  currentChat: () => string | null;
  toast: (text: string) => void;
  t: T;
  refresh: () => void;
  scrollToBottom: () => void;
};

let optimisticSerial = 0;

// Shows the optimistic message at once and uploads in the background; the result replaces it
// in whatever list this chat shows by then.
export function sendAttachment(
  pane: PaneAccess,
  chatId: string,
  ownKey: string,
  file: File,
  caption: string,
  quotedMessageId: string | null,
): void {
  const stamp = new Date().toISOString();
  optimisticSerial += 1;
  const id = "optimistic-" + Date.now() + "-" + optimisticSerial;
  const attachment: MessageAttachmentView = {
    id: id + "-attachment",
    transfer_id: "",
    file_name: file.name,
    mime_type: file.type || DEFAULT_MIME,
    media_kind: "file",
    size_bytes: file.size,
    sha256_b64: "",
    status: "pending",
    bytes_transferred: 0,
    total_bytes: file.size,
  };
  const optimistic: Message = {
    message_id: id,
    local_id: id,
    chat_id: chatId,
    sender_public_key: ownKey,
    direction: "outbound",
    text: caption,
    status: "pending",
    created_at: stamp,
    display_at: stamp,
    quote: null,
    attachment,
  };
  pane.store(mergeMessages(pane.list(), [optimistic]));
  pane.scrollToBottom();
  const key = inFlightKey(chatId, file.name, file.size);
  uploadsInFlight.add(key);
  const here = () => pane.currentChat() === chatId;
  const progress = (sent: number, total: number) => {
    if (!here()) {
      return;
    }
    pane.store(
      pane.list().map((m) => {
        const a = m.message_id === id ? attachmentOf(m) : null;
        if (!a) {
          return m;
        }
        const transfer_id = total > 0 && sent >= total ? "finalizing" : a.transfer_id;
        return { ...m, attachment: { ...a, bytes_transferred: sent, total_bytes: total, transfer_id } };
      }),
    );
  };
  void uploadAttachment<Message>(api, chatId, file, caption || null, quotedMessageId, progress)
    .then((saved) => {
      if (here()) {
        pane.store(replaceMessage(pane.list(), id, saved));
      }
      pane.refresh();
    })
    .catch((e) => {
      if (here()) {
        pane.store(pane.list().filter((m) => m.message_id !== id));
      }
      pane.toast(
        errorCode(e) === "attachment_too_large"
          ? pane.t("attachments.tooLarge", { size: sizeText(SEND_LIMIT_BYTES, true) })
          : isDiskFull(e)
            ? pane.t("chat.diskFull")
            : pane.t("attachments.sendFailed"),
      );
    })
    .finally(() => uploadsInFlight.delete(key));
}

// In a browser the program has no save dialog: the page reads the file from its own origin
// (the request carries the page's token, which so never lands in the browser's download list)
// and hands it to the browser as a download of a blob address that is revoked at once.
async function browserDownload(a: MessageAttachmentView): Promise<void> {
  const answer = await fetch(mediaSchemeUrl(a.id), { cache: "no-store" });
  if (!answer.ok) {
    throw new Error("download answered " + answer.status);
  }
  const address = URL.createObjectURL(await answer.blob());
  try {
    const link = document.createElement("a");
    link.href = address;
    link.download = saveFileName(a.file_name);
    link.rel = "noopener";
    document.body.append(link);
    link.click();
    link.remove();
  } finally {
    // The click has started the download; the address is of no further use.
    window.setTimeout(() => URL.revokeObjectURL(address), 0);
  }
}

async function save(pane: PaneAccess, a: MessageAttachmentView): Promise<void> {
  if (!isInsideShell() && !hasNativeBridge()) {
    await browserDownload(a);
    return;
  }
  const path = await invoke<string | null>("shell:dialog_save", { title: pane.t("attachments.save"), suggestedName: saveFileName(a.file_name) });
  if (!path) {
    return;
  }
  let temp: string | null = null;
  try {
    if (hasNativeBridge()) {
      temp = String(await api.exportAttachmentToTemp(a.id));
      if (!(await writeContentUriFromFile(path, temp))) {
        await api.saveAttachment(a.id, path);
      }
    } else {
      // Without a host that copies content URIs, the backend writes the chosen file itself in
      // bounded pieces; no decrypted temporary copy is made for nothing.
      await api.saveAttachment(a.id, path);
    }
    pane.toast(pane.t("attachments.saved"));
  } finally {
    if (temp) {
      // The file is saved; a decrypted copy left in the temporary folder is worth a line in
      // the log.
      api.deleteAttachmentTempFile(temp).catch(logFailed("delete_attachment_temp_file"));
    }
  }
}

// Whether anything here can share the file: the phone bridge, or a share sheet that accepts a
// file of this name and type. Where neither exists (a desktop browser, the GTK window) the menu
// does not offer Share at all.
export function canShareAttachment(a: Pick<MessageAttachmentView, "file_name" | "mime_type">): boolean {
  const nav = navigator as Navigator & { canShare?: (data: ShareData) => boolean };
  const probe = typeof File === "function" ? new File([], a.file_name, { type: a.mime_type }) : null;
  return hasNativeBridge() || (!!probe && typeof nav.canShare === "function" && nav.canShare({ files: [probe] }));
}

async function share(a: MessageAttachmentView): Promise<void> {
  const nav = navigator as Navigator & { canShare?: (data: ShareData) => boolean };
  // The bytes are read into the page only where something here can take them.
  if (canShareAttachment(a)) {
    const answer = await api.getAttachmentBytes<{ bytes_b64: string; mime_type: string; file_name: string }>(a.id);
    if (shareBase64File(answer.file_name, answer.mime_type, answer.bytes_b64)) {
      return;
    }
    const bytes = base64ToBytes(answer.bytes_b64);
    const file = new File([bytes], answer.file_name, { type: answer.mime_type });
    if (nav.canShare?.({ files: [file] })) {
      await nav.share({ files: [file], title: answer.file_name });
      return;
    }
  }
  await api.shareAttachment(a.id);
}

export type MenuAction = "save" | "share" | "forward" | "resend";

export async function runAttachmentAction(pane: PaneAccess, action: MenuAction, m: Message, forwardTo?: string): Promise<void> {
  const a = attachmentOf(m);
  if (!a) {
    return;
  }
  if (action === "save") {
    await save(pane, a).catch(() => pane.toast(pane.t("attachments.saveFailed")));
  } else if (action === "share") {
    await share(a).catch(() => pane.toast(pane.t("attachments.shareFailed")));
  } else if (action === "forward" && forwardTo) {
    const openAtChoice = pane.currentChat();
    pane.toast(pane.t("attachments.forwardStarted"));
    try {
      const next = await api.forwardAttachmentMessage<Message>(m.message_id, forwardTo);
      if (openAtChoice === forwardTo && pane.currentChat() === forwardTo) {
        pane.store(mergeMessages(pane.list(), [next]));
      }
      pane.toast(pane.t("attachments.forwarded"));
      pane.refresh();
    } catch {
      pane.toast(pane.t("attachments.forwardFailed"));
    }
  } else if (action === "resend") {
    try {
      const next = await api.resendAttachment<Message>(m.message_id);
      pane.store(replaceMessage(pane.list(), m.message_id, next));
      pane.toast(pane.t("attachments.resendStarted"));
      pane.refresh();
    } catch {
      pane.toast(pane.t("attachments.resendFailed"));
    }
  }
}

// Deletes this device's copy of the file; a failure leaves the dialog open (it rethrows).
export async function deleteLocalFile(pane: PaneAccess, messageId: string): Promise<void> {
  try {
    const saved = await api.deleteAttachmentLocal<Message>(messageId);
    pane.store(replaceMessage(pane.list(), messageId, saved));
    pane.toast(pane.t("attachments.deleted"));
    pane.refresh();
  } catch (e) {
    pane.toast(pane.t("attachments.deleteFailed"));
    throw e;
  }
}
