// Sending a file's bytes to the backend: one call up to 8 MiB, above that a chunked upload in
// 4 MiB slices, one after another with an animation frame between them. Only one slice is read
// into memory at a time, so a 1 GiB file never is whole.
import { logFailed } from "../../app/failures";
import { CHUNK_BYTES, DEFAULT_MIME, ONE_CALL_LIMIT_BYTES } from "./attachmentModel";

export type UploadCommands = {
  sendAttachmentMessage: (chatId: string, fileName: string, mimeType: string, bytesB64: string, caption: string | null, quotedMessageId: string | null) => Promise<unknown>;
  // What the upload is for, so that the program keeps the message as failed when the page goes
  // before the upload is finalized.
  beginAttachmentUpload: (chatId: string, fileName: string, mimeType: string, sizeBytes: number, caption: string | null, quotedMessageId: string | null) => Promise<unknown>;
  appendAttachmentUpload: (uploadId: string, chunkB64: string) => Promise<unknown>;
  finalizeAttachmentUpload: (uploadId: string, chatId: string, fileName: string, mimeType: string, caption: string | null, quotedMessageId: string | null) => Promise<unknown>;
  abortAttachmentUpload: (uploadId: string) => Promise<unknown>;
};

export type UploadEnv = {
  readBase64: (blob: Blob) => Promise<string>;
  nextFrame: () => Promise<void>;
};

// A file or a slice of one as base64: read as a data URL, everything after its first comma.
export function readBlobBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result ?? "");
      const comma = text.indexOf(",");
      resolve(comma >= 0 ? text.slice(comma + 1) : "");
    };
    reader.onerror = () => reject(reader.error ?? new Error("file read failed"));
    reader.readAsDataURL(blob);
  });
}

export const browserUploadEnv: UploadEnv = {
  readBase64: readBlobBase64,
  nextFrame: () => new Promise((resolve) => requestAnimationFrame(() => resolve())),
};

export async function uploadAttachment<T>(
  commands: UploadCommands,
  chatId: string,
  file: File,
  caption: string | null,
  quotedMessageId: string | null,
  onProgress: (sent: number, total: number) => void,
  env: UploadEnv = browserUploadEnv,
): Promise<T> {
  const mime = file.type || DEFAULT_MIME;
  const size = file.size;
  onProgress(0, size);
  if (size <= ONE_CALL_LIMIT_BYTES) {
    const b64 = await env.readBase64(file);
    const saved = await commands.sendAttachmentMessage(chatId, file.name, mime, b64, caption, quotedMessageId);
    onProgress(size, size);
    return saved as T;
  }
  const uploadId = String(await commands.beginAttachmentUpload(chatId, file.name, mime, size, caption, quotedMessageId));
  try {
    for (let offset = 0; offset < size; offset += CHUNK_BYTES) {
      const end = Math.min(size, offset + CHUNK_BYTES);
      const b64 = await env.readBase64(file.slice(offset, end));
      await commands.appendAttachmentUpload(uploadId, b64);
      onProgress(end, size);
      await env.nextFrame();
    }
    return (await commands.finalizeAttachmentUpload(uploadId, chatId, file.name, mime, caption, quotedMessageId)) as T;
  } catch (e) {
    // The upload's own failure is the one the caller shows; a refused abort leaves only a
    // temporary file behind, so it is logged.
    commands.abortAttachmentUpload(uploadId).catch(logFailed("abort_attachment_upload"));
    throw e;
  }
}
