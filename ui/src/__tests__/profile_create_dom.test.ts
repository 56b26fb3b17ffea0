// @vitest-environment jsdom
// The profile screens over a scripted backend: a new master password is typed twice, refused
// when short or different from its confirmation (before anything is sent), shown on request,
// and the screens offer no profile import, which the program cannot do.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { AppStatus, LocalProfile } from "../app/types";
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
  it.each<[string, Partial<AppStatus>, LocalProfile[]]>([
    ["the first profile's form", { initialized: false }, []],
    ["the selector", { initialized: true, locked: true }, [
      { id: "p1", display_name: "Alice", active: true } as LocalProfile,
      { id: "p2", display_name: "Bob", active: false } as LocalProfile,
    ]],
  ])("is not offered on %s", async (_what, status, profiles) => {
    await show(status, profiles);
    expect(page.host.querySelector(".auth-screen")).not.toBeNull();
    expect(texts("button")).not.toContain("Import profile");
  });
});
