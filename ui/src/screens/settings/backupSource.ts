// Where a backup to import comes from: a path the shell's open dialog answered (the backend
// reads it), or the bytes of a file the browser picked (sent as base64) where the shell has no
// file dialogs. Also the byte and file-name texts the backup flows show.
import { api } from "../../api/commands";
import { invoke } from "../../api/transport";
import { base64ToBytes, bytesToBase64, downloadFile } from "../../device/files";

export type BackupSource = { kind: "path"; path: string } | { kind: "bytes"; b64: string; name: string };

export type BackupMetadata = {
  backup_format_version: number;
  app_version: string;
  created_at: string;
  database_schema_version: number;
  crypto_suite_version: string;
  profile_public_id: string;
  backup_kind: string;
  profile_display_name: string | null;
  kdf: string;
  kdf_params: unknown;
};

export type ImportMode = "restore" | "link";

// The path the shell's open dialog answered; null when cancelled. Rejects when the shell has no
// file dialogs (the browser back end).
export async function openBackupDialog(title: string): Promise<string | null> {
  return invoke<string | null>("shell:dialog_open", { title });
}

export async function saveBackupDialog(title: string, suggestedName: string): Promise<string | null> {
  return invoke<string | null>("shell:dialog_save", { title, suggestedName });
}

export function sourceFromFile(file: File): Promise<BackupSource> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve({ kind: "bytes", b64: bytesToBase64(new Uint8Array(reader.result as ArrayBuffer)), name: file.name });
    reader.onerror = () => reject(reader.error ?? new Error("the file could not be read"));
    reader.readAsArrayBuffer(file);
  });
}

export function inspectBackupSource(source: BackupSource): Promise<BackupMetadata> {
  return source.kind === "path" ? api.inspectBackup(source.path) : api.inspectBackupBytes(source.b64);
}

export function importBackupSource(source: BackupSource, password: string, mode: ImportMode): Promise<null> {
  return source.kind === "path"
    ? api.importBackup(source.path, password, true, mode)
    : api.importBackupBytes(source.b64, password, true, mode);
}

// Below 1024 in bytes, then KiB, MiB and GiB with one decimal.
export function formatBytes(n: number): string {
  if (n < 1024) {
    return n + " B";
  }
  if (n < 1024 * 1024) {
    return (n / 1024).toFixed(1) + " KiB";
  }
  if (n < 1024 * 1024 * 1024) {
    return (n / (1024 * 1024)).toFixed(1) + " MiB";
  }
  return (n / (1024 * 1024 * 1024)).toFixed(1) + " GiB";
}

// The last non-empty piece of a path or address (URI-decoded when that works).
export function fileNameFromPath(text: string): string {
  let decoded = text;
  try {
    decoded = decodeURIComponent(text);
  } catch {
    decoded = text;
  }
  const pieces = decoded.split(/[/\\:]/).filter((p) => p !== "");
  return pieces.length > 0 ? pieces[pieces.length - 1] : decoded;
}

// Saves the bytes of a backup through the browser's download (where the shell has no dialogs).
export function downloadBackup(b64: string, name: string): number {
  const bytes = base64ToBytes(b64);
  downloadFile(bytes, name, "application/octet-stream");
  return bytes.length;
}
