// @vitest-environment jsdom
// The backup block of the security view over a scripted backend: an export to the path the save
// dialog answered with the progress the backend reports, a refused export keeping its password,
// the import of a chosen file (header read, mode, confirmation, then the restart), a wrong
// backup password, and the browser forms (download and picked file) where the shell has no
// file dialogs.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { events } from "../api/transport";
import { BackupSection, RESTART_DELAY_MS } from "../screens/settings/BackupSection";
import { fileNameFromPath, formatBytes } from "../screens/settings/backupSource";
import { type Backend, type DocumentRoot, documentRoot, scriptedBackend } from "./dom_harness";
import { ok } from "./scriptedShell";

const META = {
  backup_format_version: 2,
  app_version: "1.26.60",
  created_at: "2026-03-01T10:00:00+00:00",
  database_schema_version: 27,
  crypto_suite_version: "suite",
  profile_public_id: "ann-id",
  backup_kind: "full",
  profile_display_name: "Ann",
  kdf: "argon2id",
  kdf_params: { salt_bytes: 16 },
};
const refused = (code: string, message: string) => ({ ok: false as const, error: { code, message } });

let backend: Backend;
let page: DocumentRoot;
let imported: number;

const q = (selector: string) => page.host.querySelector(selector) as HTMLElement | null;
const click = (selector: string) => act(async () => q(selector)!.click());
const statusText = () => q("[data-testid=backup-status]")?.textContent ?? null;
const lastArgs = (cmd: string) => backend.sent.filter(([c]) => c === cmd).at(-1)?.[1];

async function type(selector: string, text: string) {
  const input = q(selector) as HTMLInputElement;
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function submit(selector: string) {
  await act(async () => (q(selector) as HTMLButtonElement).form!.requestSubmit());
}

beforeEach(async () => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  backend = scriptedBackend();
  page = documentRoot();
  imported = 0;
  await page.render(createElement(BackupSection, { profileName: "Ann Lee", formatVersion: 2, onImported: () => void imported++ }));
});

afterEach(() => {
  page.remove();
  vi.useRealTimers();
});

describe("export", () => {
  it("writes the kind to the chosen path and follows the reported stages", async () => {
    await click("[data-testid=backup-kind-identity_contacts]");
    const dialog = lastArgs("shell:dialog_save") as { title: string; suggestedName: string };
    expect(dialog.suggestedName).toMatch(/^Ann[ _-]?Lee-.*\.2\.hmb$/);
    await backend.answer("shell:dialog_save", ok("/home/ann/backups/ann"));
    expect((q("[data-testid=backup-export-submit]") as HTMLButtonElement).disabled).toBe(true);
    await type("[data-testid=backup-export-password]", "bk pass");
    await submit("[data-testid=backup-export-submit]");
    // A path the dialog gave without the extension gets it.
    expect(lastArgs("export_backup")).toEqual({ path: "/home/ann/backups/ann.hmb", backupPassword: "bk pass", backupKind: "identity_contacts" });

    await act(async () => events.dispatch("backup-export-progress", { stage: "encrypt", done: 0, total: 2048 }));
    expect(q("[data-testid=backup-export-dialog]")!.textContent).toContain("Encrypting (2.0 KiB)");
    await act(async () => events.dispatch("backup-export-progress", { stage: "write", done: 512, total: 1024 }));
    expect((q(".backup-progress-fill") as HTMLElement).style.width).toBe("50%");
    await act(async () => events.dispatch("backup-export-progress", { stage: "done", done: 1024, total: 1024 }));
    await backend.answer("export_backup", ok(null));
    expect(q("[data-testid=backup-export-done]")!.textContent).toBe("File ann.hmb saved, size 1.0 KiB.");
    expect(statusText()).toBe("Backup saved.");
  });

  it.each([
    ["a folder path", refused("backup_path_must_be_file", "backup path must point to a file"), "Enter a backup file path, for example D:\\backup\\halvo.halvo-backup."],
    ["a full disk", refused("internal", "No space left on device"), "The disk is full. Free some space and try again."],
    ["an internal failure's own words stay out", refused("internal", "sqlite step failed"), "Failed to export backup"],
    ["a failure without one", refused("internal", ""), "Failed to export backup"],
  ])("%s goes back to the password step with the reason", async (_name, reply, text) => {
    await click("[data-testid=backup-kind-full]");
    await backend.answer("shell:dialog_save", ok("/tmp/a.hmb"));
    await type("[data-testid=backup-export-password]", "bk pass");
    await submit("[data-testid=backup-export-submit]");
    await backend.answer("export_backup", reply);
    expect(statusText()).toBe(text);
    expect((q("[data-testid=backup-export-password]") as HTMLInputElement).value).toBe("bk pass");
  });

  it("a cancelled save dialog opens nothing", async () => {
    await click("[data-testid=backup-kind-full]");
    await backend.answer("shell:dialog_save", ok(null));
    expect(q("[data-testid=backup-export-dialog]")).toBeNull();
  });

  it("without file dialogs the backup is handed to the browser as a download", async () => {
    const clicked: string[] = [];
    const anchorClick = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this.download);
    });
    URL.createObjectURL = vi.fn(() => "blob:x");
    URL.revokeObjectURL = vi.fn();
    await click("[data-testid=backup-kind-full]");
    await backend.answer("shell:dialog_save", { ok: false, error: "the browser back end has no file dialogs" });
    await type("[data-testid=backup-export-password]", "bk pass");
    await submit("[data-testid=backup-export-submit]");
    expect(lastArgs("serialize_backup")).toEqual({ backupPassword: "bk pass", backupKind: "full" });
    await backend.answer("serialize_backup", ok(btoa("PK\u0003\u0004abcd")));
    expect(clicked).toHaveLength(1);
    expect(clicked[0]).toMatch(/\.2\.hmb$/);
    expect(q("[data-testid=backup-export-done]")!.textContent).toContain("size 8 B");
    anchorClick.mockRestore();
  });
});

describe("import", () => {
  async function chooseFile() {
    await click("[data-testid=backup-choose-import]");
    await backend.answer("shell:dialog_open", ok("/home/ann/ann.hmb"));
    expect(lastArgs("inspect_backup")).toEqual({ path: "/home/ann/ann.hmb" });
    await backend.answer("inspect_backup", ok(META));
  }

  it("restores after the confirmation and then restarts", async () => {
    await chooseFile();
    expect(q("[data-testid=backup-import-dialog]")!.textContent).toContain("Found a “Everything” backup for profile “Ann”");
    await click("[data-testid=backup-mode-link]");
    await type("[data-testid=backup-import-password]", "bk pass");
    await submit("[data-testid=backup-import-submit]");
    // Nothing is replaced before the user confirms.
    expect(lastArgs("import_backup")).toBeUndefined();
    await click("[data-testid=backup-import-confirm]");
    expect(lastArgs("import_backup")).toEqual({ path: "/home/ann/ann.hmb", backupPassword: "bk pass", confirmOverwrite: true, mode: "link" });
    await backend.answer("import_backup", ok(null));
    expect(backend.sent.some(([c]) => c === "restart_app")).toBe(true);
    expect(q("[data-testid=backup-import-dialog]")!.textContent).toContain("Halvo is restarting");
    await act(async () => vi.advanceTimersByTime(RESTART_DELAY_MS));
    expect(imported).toBe(1);
    expect(statusText()).toBe("Backup imported.");
  });

  it("a wrong backup password keeps the dialog and says why", async () => {
    await chooseFile();
    await type("[data-testid=backup-import-password]", "nope");
    await submit("[data-testid=backup-import-submit]");
    await click("[data-testid=backup-import-confirm]");
    await backend.answer("import_backup", refused("wrong_backup_password", "wrong backup password"));
    expect(statusText()).toBe("The backup password is wrong.");
    expect(q("[data-testid=backup-import-password]")).not.toBeNull();
    expect(backend.sent.some(([c]) => c === "restart_app")).toBe(false);
    expect(imported).toBe(0);
  });

  it("a file that is no backup is reported and opens nothing", async () => {
    await click("[data-testid=backup-choose-import]");
    await backend.answer("shell:dialog_open", ok("/home/ann/notes.txt"));
    await backend.answer("inspect_backup", refused("backup_integrity_failed", "backup integrity failed"));
    expect(statusText()).toBe("The backup file is damaged or incomplete.");
    expect(q("[data-testid=backup-import-dialog]")).toBeNull();
  });

  it("without file dialogs a picked file is sent as base64", async () => {
    await click("[data-testid=backup-choose-import]");
    await backend.answer("shell:dialog_open", { ok: false, error: "the browser back end has no file dialogs" });
    const input = q("[data-testid=backup-file-input]") as HTMLInputElement;
    const file = new File([new Uint8Array([0x50, 0x4b, 0x03, 0x04])], "ann.hmb");
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
    await vi.waitFor(() => expect(lastArgs("inspect_backup_bytes")).toEqual({ b64: "UEsDBA==" }));
    await backend.answer("inspect_backup_bytes", ok(META));
    await type("[data-testid=backup-import-password]", "bk pass");
    await submit("[data-testid=backup-import-submit]");
    await click("[data-testid=backup-import-confirm]");
    expect(lastArgs("import_backup_bytes")).toEqual({ b64: "UEsDBA==", backupPassword: "bk pass", confirmOverwrite: true, mode: "restore" });
  });
});

describe("texts", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [1536, "1.5 KiB"],
    [1024 * 1024, "1.0 MiB"],
    [3 * 1024 * 1024 * 1024, "3.0 GiB"],
  ])("formatBytes(%d) = %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each([
    ["/home/ann/backup.hmb", "backup.hmb"],
    ["C:\\Users\\ann\\b.hmb", "b.hmb"],
    ["content://docs/ann%20one.hmb", "ann one.hmb"],
    ["bad%zzname.hmb", "bad%zzname.hmb"],
    ["///", "///"],
  ])("fileNameFromPath(%j) = %s", (path, name) => {
    expect(fileNameFromPath(path)).toBe(name);
  });
});
