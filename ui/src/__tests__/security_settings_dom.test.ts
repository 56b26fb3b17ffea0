// @vitest-environment jsdom
// The password part of the security view over a scripted backend: the master-password form
// refuses what it can tell is wrong before calling, names the backend's refusals, and clears the
// fields on success; the offline-delivery switch takes a refused change back.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { SecuritySettings } from "../screens/settings/SecuritySettings";
import { type Backend, type DocumentRoot, documentRoot, scriptedBackend } from "./dom_harness";
import { ok } from "./scriptedShell";

let backend: Backend;
let page: DocumentRoot;

const inputs = () => [...page.host.querySelectorAll(".auth-form input")] as HTMLInputElement[];
const callouts = () => [...page.host.querySelectorAll(".security-callout.is-error, .security-callout.is-success")].map((e) => e.textContent);

async function fill(values: string[]) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  for (const [i, value] of values.entries()) {
    await act(async () => {
      setter.call(inputs()[i], value);
      inputs()[i].dispatchEvent(new Event("input", { bubbles: true }));
    });
  }
}

async function submitChange() {
  await act(async () => (page.host.querySelector(".auth-form") as HTMLFormElement).requestSubmit());
}

beforeEach(async () => {
  backend = scriptedBackend();
  page = documentRoot();
  await page.render(createElement(SecuritySettings, { showBack: false, onBack: () => undefined, profileName: "Ann", formatVersion: 2, onImported: () => undefined }));
  await backend.answer("get_offline_delivery_enabled", ok(true));
  await backend.answer("get_attachment_receive_settings", ok({ media: true, other: false }));
});

afterEach(() => page.remove());

describe("master password", () => {
  it.each([
    ["mismatch", ["old", "new one", "new two"], "The passwords do not match."],
    ["same as the current", ["same", "same", "same"], "The new password must differ from the current one."],
  ])("%s is refused without a call", async (_name, values, text) => {
    await fill(values);
    await submitChange();
    expect(callouts()).toEqual([text]);
    expect(backend.sent.some(([c]) => c === "change_master_password")).toBe(false);
  });

  it.each([
    ["wrong_password", "Current password is incorrect."],
    ["weak_password", "New password is too weak."],
    ["duress_password_matches_master", "Emergency password must differ from the current password."],
    ["internal", "The change failed. Please try again."],
  ])("a %s refusal is named", async (code, text) => {
    await fill(["old", "new", "new"]);
    await submitChange();
    await backend.answer("change_master_password", { ok: false, error: { code, message: "x" } });
    expect(callouts()).toEqual([text]);
    expect(inputs()[0].value).toBe("old");
  });

  it("a change clears the fields", async () => {
    await fill(["old", "new", "new"]);
    await submitChange();
    expect(backend.sent.find(([c]) => c === "change_master_password")?.[1]).toEqual({ oldPassword: "old", newPassword: "new" });
    await backend.answer("change_master_password", ok(null));
    expect(callouts()).toEqual(["Password changed."]);
    expect(inputs().slice(0, 3).map((i) => i.value)).toEqual(["", "", ""]);
  });
});

it("a refused offline-delivery change is taken back", async () => {
  const toggle = page.host.querySelector("input[role=switch]") as HTMLInputElement;
  expect(toggle.checked).toBe(true);
  await act(async () => toggle.click());
  expect(toggle.checked).toBe(false);
  await backend.answer("set_offline_delivery_enabled", { ok: false, error: { code: "internal", message: "disk" } });
  expect(toggle.checked).toBe(true);
});
