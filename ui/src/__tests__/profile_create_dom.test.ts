// @vitest-environment jsdom
// The profile screens over a scripted backend: a new master password is typed twice, refused
// when short or different from its confirmation (before anything is sent), shown on request;
// and the import of a profile from a backup file, from the first profile's form into the active
// profile and from the selector into a new one, with the restart that follows.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppStatus, LocalProfile } from "../app/types";
import { PROFILE_IMPORT_RESTART_MS } from "../screens/profile/ProfileImport";
import { ProfileScreens } from "../screens/profile/ProfileScreens";
import { type Backend, documentRoot, type DocumentRoot, scriptedBackend } from "./dom_harness";

let backend: Backend;
let page: DocumentRoot;

async function show(status: Partial<AppStatus>, profiles: LocalProfile[]) {
  await page.render(
    createElement(ProfileScreens, {
      status: { initialized: false, locked: false, ...status } as AppStatus,
      appVersion: "1.0.0",
      localProfiles: profiles,
      setLocalProfiles: () => {},
      onProfileLoaded: () => {},
      setStatus: () => {},
      fullRefresh: async () => {},
      setStartupError: () => {},
    }),
  );
}

async function type(selector: string, value: string) {
  const el = page.host.querySelector<HTMLInputElement>(selector)!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const submit = () =>
  act(async () => page.host.querySelector("form.auth-form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
const texts = (selector: string) => [...page.host.querySelectorAll(selector)].map((el) => el.textContent?.trim());

beforeEach(() => {
  backend = scriptedBackend();
  page = documentRoot();
});
afterEach(() => page.remove());

describe("a new master password", () => {
  // [case, password, confirmation, error shown (null: the profile is created)]
  const cases: [string, string, string, string | null][] = [
    ["one character", "a", "a", "Use at least 8 characters."],
    ["seven characters", "abcdefg", "abcdefg", "Use at least 8 characters."],
    ["seven characters of two UTF-16 units each", "😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀", "Use at least 8 characters."],
    ["a confirmation that differs", "correct horse", "correct horsf", "The passwords do not match."],
    ["a confirmation with a trailing space", "correct horse", "correct horse ", "The passwords do not match."],
    ["eight characters, confirmed", "abcdefgh", "abcdefgh", null],
  ];
  it.each(cases)("%s", async (_what, password, confirmation, error) => {
    await show({ initialized: false }, []);
    await type("#auth-display-name", "Alice");
    await type("#auth-password", password);
    await type("#auth-password-confirm", confirmation);
    await submit();
    if (error === null) {
      expect(backend.sent).toContainEqual(["init_profile", { displayName: "Alice", masterPassword: password, uiLocale: "en" }]);
      return;
    }
    expect(texts(".auth-form .error")).toEqual([error]);
    expect(backend.sent.filter(([cmd]) => cmd === "init_profile" || cmd === "create_local_profile")).toEqual([]);
    // Typing again clears the error.
    await type("#auth-password-confirm", confirmation + "x");
    expect(texts(".auth-form .error")).toEqual([]);
  });

  it("stays unsubmittable until the confirmation is typed, and the toggle shows both fields", async () => {
    await show({ initialized: false }, []);
    await type("#auth-display-name", "Alice");
    await type("#auth-password", "correct horse");
    const submitButton = page.host.querySelector<HTMLButtonElement>(".auth-submit")!;
    expect(submitButton.disabled).toBe(true);
    await type("#auth-password-confirm", "correct horse");
    expect(submitButton.disabled).toBe(false);
    const fields = () => [...page.host.querySelectorAll<HTMLInputElement>("#auth-password, #auth-password-confirm")].map((f) => f.type);
    expect(fields()).toEqual(["password", "password"]);
    await act(async () => page.host.querySelector<HTMLInputElement>(".auth-show-password input")!.click());
    expect(fields()).toEqual(["text", "text"]);
  });

  it("is asked once on the unlock screen, where no rule applies", async () => {
    await show({ initialized: true, locked: true, profile_display_name: "Alice" }, [
      { id: "p1", display_name: "Alice", active: true } as LocalProfile,
    ]);
    expect(page.host.querySelector("#auth-password-confirm")).toBeNull();
    await type("#auth-password", "a");
    await submit();
    expect(backend.sent).toContainEqual(["unlock_profile", { masterPassword: "a" }]);
  });
});

describe("profile import", () => {
  const META = { backup_kind: "full", profile_display_name: "Ann", backup_format_version: 2 };
  const click = (el: Element | null | undefined) => act(async () => (el as HTMLElement).click());
  const importButton = () => [...page.host.querySelectorAll("button")].find((b) => b.textContent?.trim() === "Import profile");

  it.each<[string, Partial<AppStatus>, LocalProfile[], boolean]>([
    ["the first profile's form", { initialized: false }, [], false],
    ["the selector", { initialized: true, locked: true }, [
      { id: "p1", display_name: "Alice", active: true } as LocalProfile,
      { id: "p2", display_name: "Bob", active: false } as LocalProfile,
    ], true],
  ])("from %s reads the chosen backup and imports it", async (_what, status, profiles, intoNewProfile) => {
    // In the program's window, whose open dialog gives the path and which restarts with it.
    backend = scriptedBackend(true);
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let refreshed = 0;
    await page.render(
      createElement(ProfileScreens, {
        status: { initialized: false, locked: false, ...status } as AppStatus,
        appVersion: "1.0.0",
        localProfiles: profiles,
        setLocalProfiles: () => {},
        onProfileLoaded: () => {},
        setStatus: () => {},
        fullRefresh: async () => void refreshed++,
        setStartupError: () => {},
      }),
    );
    await click(importButton());
    await backend.answer("shell:dialog_open", { ok: true, value: "/home/ann/ann.hmb" });
    expect(backend.sent).toContainEqual(["inspect_backup", { path: "/home/ann/ann.hmb" }]);
    await backend.answer("inspect_backup", { ok: true, value: META });
    expect(texts(".profile-import .hint")[0]).toBe("Selected profile “Ann”. Enter the backup password to restore it.");
    // Linking as a new device is the first choice; restore is picked here.
    expect(page.host.querySelector("[data-testid=profile-import-mode-link]")!.getAttribute("aria-checked")).toBe("true");
    await click(page.host.querySelector("[data-testid=profile-import-mode-restore]"));
    await type("[data-testid=profile-import-password]", "bk pass");
    await act(async () => page.host.querySelector<HTMLFormElement>(".profile-import form")!.requestSubmit());
    if (intoNewProfile) {
      expect(backend.sent.at(-1)).toEqual(["prepare_local_profile_for_import", { displayName: "Ann" }]);
      await backend.answer("prepare_local_profile_for_import", { ok: true, value: "p3" });
    }
    expect(backend.sent.at(-1)).toEqual(["import_backup", { path: "/home/ann/ann.hmb", backupPassword: "bk pass", confirmOverwrite: true, mode: "restore" }]);
    await backend.answer("import_backup", { ok: true, value: null });
    expect(backend.sent.at(-1)?.[0]).toBe("restart_app");
    expect(texts(".auth-progress")).toEqual(["Import complete — Halvo is restarting…"]);
    await act(async () => vi.advanceTimersByTime(PROFILE_IMPORT_RESTART_MS));
    expect(refreshed).toBe(1);
    vi.useRealTimers();
  });

  it("a wrong backup password keeps the chosen backup to try again", async () => {
    await show({ initialized: false }, []);
    await click(importButton());
    await backend.answer("shell:dialog_open", { ok: true, value: "/b.hmb" });
    await backend.answer("inspect_backup", { ok: true, value: META });
    await type("[data-testid=profile-import-password]", "nope");
    await act(async () => page.host.querySelector<HTMLFormElement>(".profile-import form")!.requestSubmit());
    await backend.answer("import_backup", { ok: false, error: { code: "wrong_backup_password", message: "wrong backup password" } });
    expect(texts(".profile-import .error")).toEqual(["The backup password is wrong."]);
    expect(page.host.querySelector("[data-testid=profile-import-password]")).not.toBeNull();
    expect(backend.sent.some(([c]) => c === "restart_app")).toBe(false);
  });

  it("a cancelled dialog goes back to the form", async () => {
    await show({ initialized: false }, []);
    await click(importButton());
    await backend.answer("shell:dialog_open", { ok: true, value: null });
    expect(page.host.querySelector("[data-testid=profile-import]")).toBeNull();
    expect(page.host.querySelector("#auth-display-name")).not.toBeNull();
  });
});
