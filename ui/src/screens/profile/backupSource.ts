// Where a backup to import comes from: a file path (maybe a temporary copy to delete
// afterwards) or its bytes as base64. Shared by the profile import and the backup settings.
import { api } from "../../api/commands";
import { canCopyContentUriToFile, copyContentUriToFile, readContentUri } from "../../device/bridge";

export type BackupSource = { kind: "path"; path: string; temp: boolean } | { kind: "bytes"; b64: string };

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export async function prepareBackupSource(location: string, forceBytes = false): Promise<BackupSource> {
  if (canCopyContentUriToFile()) {
    const temp = await api.createBackupImportTempFile<string>();
    await pause(66);
    try {
      await copyContentUriToFile(location, temp);
    } catch (e) {
      await api.deleteBackupTempFile(temp).catch(() => {});
      throw e;
    }
    return { kind: "path", path: temp, temp: true };
  }
  if (forceBytes || location.startsWith("content://") || location.startsWith("file://")) {
    const b64 = await readContentUri(location);
    if (b64 === null) {
      // The desktop program has no file read for the page; it always takes the path.
      throw new Error("cannot read " + location);
    }
    return { kind: "bytes", b64 };
  }
  return { kind: "path", path: location, temp: false };
}

export function inspectBackupSource<T = { profile_display_name?: string | null }>(source: BackupSource): Promise<T> {
  return source.kind === "path" ? api.inspectBackup<T>(source.path) : api.inspectBackupBytes<T>(source.b64);
}

export function importBackupSource(source: BackupSource, password: string, mode: "link" | "restore") {
  return source.kind === "path"
    ? api.importBackup(source.path, password, true, mode)
    : api.importBackupBytes(source.b64, password, true, mode);
}

export async function releaseBackupSource(source: BackupSource | null): Promise<void> {
  if (source && source.kind === "path" && source.temp) {
    await api.deleteBackupTempFile(source.path).catch(() => {});
  }
}
