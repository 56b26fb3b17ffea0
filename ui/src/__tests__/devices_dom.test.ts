// @vitest-environment jsdom
// The devices view in a document over a scripted backend: the list with this device first and
// its controls, the pairing code shown once and reopened, dropped and withdrawn 500 ms after its
// expiry or when the other device links, linking with a typed code and the text each failure
// gives, syncing with another device now and the text of its outcome, the sync-mode switch taking
// a refusal back, and renaming this device.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { events } from "../api/transport";
import { DevicesSettings, pairingErrorText, shortDeviceId, syncErrorText } from "../screens/settings/DevicesSettings";
import { type Backend, type DocumentRoot, documentRoot, scriptedBackend } from "./dom_harness";
import { ok } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const NOW = Date.parse("2026-03-01T10:00:00Z");
const THIS = { device_id: "local-device-id-0001", device_peer_id: "12D3KooWThisDevice", status: "active", first_seen_at: "", last_seen_at: "", is_current: true, label: "Linux", app_version: "1.26.60" };
const OTHER = { device_id: "other-device-id-0002", device_peer_id: "12D3KooWOtherDevice", status: "active", first_seen_at: "2026-02-01T10:00:00+00:00", last_seen_at: "2026-02-28T10:00:00+00:00", is_current: false, label: null, app_version: null };
const OFF = { ...OTHER, device_id: "off-device", label: "Old phone", status: "disabled_local" };
const fail = (code: string, message: string) => ({ ok: false as const, error: { code, message } });

let backend: Backend;
let page: DocumentRoot;

const text = () => page.host.textContent ?? "";
const buttonNamed = (label: string) =>
  [...page.host.querySelectorAll("button")].find((b) => b.textContent?.trim() === label || b.getAttribute("aria-label") === label) as HTMLButtonElement | undefined;
const click = (el: Element | null | undefined) => act(async () => (el as HTMLElement).click());
const sent = (cmd: string) => backend.sent.filter(([c]) => c === cmd).map(([, a]) => a);

async function open(devices: unknown[] = [THIS, OTHER, OFF], mode = "manual") {
  await page.render(createElement(DevicesSettings, { showBack: false, onBack: () => {} }));
  await backend.answer("list_own_devices", ok(devices));
  await backend.answer("get_device_sync_mode", ok(mode));
}

async function reload(devices: unknown[] = [THIS, OTHER, OFF]) {
  await backend.answer("list_own_devices", ok(devices));
  await backend.answer("get_device_sync_mode", ok("manual"));
}

function typeInto(el: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ["setTimeout", "clearTimeout", "Date"] });
  backend = scriptedBackend();
  page = documentRoot();
});

afterEach(() => {
  page.remove();
  vi.useRealTimers();
});

describe("the device list", () => {
  it("shows this device first with its rename button, and switch buttons only on the others", async () => {
    await open();
    const rows = [...page.host.querySelectorAll("[data-testid=device-row]")];
    expect(rows).toHaveLength(3);
    expect(rows[0].textContent).toContain("Linux · This device");
    expect(rows[0].querySelector(".device-rename-btn")).not.toBeNull();
    expect(rows[0].querySelector(".device-enable-btn")).toBeNull();
    // No label: the short id names the device.
    expect(rows[1].querySelector(".device-name")?.textContent).toBe("other-device…");
    expect(rows[1].querySelector(".device-enable-btn")?.textContent).toBe("Turn off");
    expect(rows[2].textContent).toContain("Off");
    expect(rows[2].querySelector(".device-enable-btn")?.textContent).toBe("Turn on");

    await click(rows[2].querySelector(".device-enable-btn"));
    expect(sent("set_own_device_enabled")).toEqual([{ deviceId: "off-device", enabled: true }]);
    await backend.answer("set_own_device_enabled", ok(true));
    await reload();
  });

  it.each([
    ["a 12-character id whole", "abcdefghijkl", "abcdefghijkl"],
    ["a 13-character id cut", "abcdefghijklm", "abcdefghijkl…"],
  ])("shows %s", (_name, id, shown) => {
    expect(shortDeviceId(id)).toBe(shown);
  });

  it("renames this device with Enter and reloads", async () => {
    await open();
    await click(page.host.querySelector(".device-rename-btn"));
    const field = page.host.querySelector(".device-label-edit input") as HTMLInputElement;
    expect(field.value).toBe("Linux");
    await act(async () => typeInto(field, "  Work laptop "));
    await act(async () => field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(sent("rename_own_device")).toEqual([{ label: "Work laptop" }]);
    await backend.answer("rename_own_device", ok(null));
    await reload();
    expect(page.host.querySelector(".device-label-edit")).toBeNull();
  });
});

describe("sync now", () => {
  it("is offered on active other devices only, one sync at a time, and tells what it did", async () => {
    await open();
    const rows = [...page.host.querySelectorAll("[data-testid=device-row]")];
    expect(rows[0].querySelector(".device-sync-btn")).toBeNull();
    expect(rows[2].querySelector(".device-sync-btn")).toBeNull();
    const button = rows[1].querySelector(".device-sync-btn") as HTMLButtonElement;
    expect(button.getAttribute("aria-label")).toBe("Sync now");

    await click(button);
    expect(sent("sync_own_device")).toEqual([{ deviceId: "other-device-id-0002" }]);
    const busy = page.host.querySelectorAll("[data-testid=device-row]")[1].querySelector(".device-sync-btn") as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    await click(busy);
    expect(sent("sync_own_device")).toHaveLength(1);
    await backend.answer("sync_own_device", ok({ pulled_applied: 0, pulled_duplicate: 4, pulled_deferred: 0, pushed_applied: 0, pushed_duplicate: 4, pushed_deferred: 0 }));
    await reload();
    expect(text()).toContain("Nothing new to sync.");

    await click(page.host.querySelectorAll("[data-testid=device-row]")[1].querySelector(".device-sync-btn"));
    await backend.answer("sync_own_device", ok({ pulled_applied: 2, pulled_duplicate: 0, pulled_deferred: 0, pushed_applied: 1, pushed_duplicate: 0, pushed_deferred: 0 }));
    await reload();
    expect(text()).toContain("Sync finished: received 2, sent 1.");
    expect((page.host.querySelectorAll("[data-testid=device-row]")[1].querySelector(".device-sync-btn") as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows the LAN hint when the device is not reached", async () => {
    await open();
    await click(page.host.querySelectorAll("[data-testid=device-row]")[1].querySelector(".device-sync-btn"));
    await backend.answer("sync_own_device", fail("peer_not_reachable", "peer not reachable"));
    expect(page.host.querySelector(".error")?.textContent).toContain("not found on the local network");
  });

  const t = (key: string) => key;
  it.each([
    ["unreachable", { code: "peer_not_reachable", message: "peer not reachable" }, "devices.errors.syncUnreachable"],
    ["a device no longer active", { code: "internal", message: "device_not_active" }, "devices.syncFailed (device_not_active)"],
    ["a failure without a message", { code: "illegal_state", message: "" }, "devices.syncFailed"],
  ])("%s", (_name, error, shown) => {
    expect(syncErrorText(error, t)).toBe(shown);
  });
});

describe("the sync mode", () => {
  it("sends the chosen mode and shows the old one again after a refusal", async () => {
    await open();
    const sw = page.host.querySelector("[data-testid=device-sync-mode]") as HTMLInputElement;
    expect(sw.checked).toBe(false);
    await click(sw);
    expect(sent("set_device_sync_mode")).toEqual([{ mode: "nearby" }]);
    await backend.answer("set_device_sync_mode", fail("internal", "invalid_sync_mode"));
    expect(sw.checked).toBe(false);
    expect(text()).toContain("Could not load the devices.");
    await click(sw);
    await backend.answer("set_device_sync_mode", ok(null));
    expect(sw.checked).toBe(true);
    expect(text()).toContain("Devices on the same local network sync by themselves.");
  });
});

describe("the pairing code", () => {
  const CODE = { code: "halvo-pair:1:eyJ0ZXN0Ijp0cnVlfQ==", expires_at: "2026-03-01T10:05:00+00:00" };

  it("is asked for once and reopened while it is valid", async () => {
    await open();
    await click(buttonNamed("Show code"));
    await backend.answer("begin_device_pairing", ok(CODE));
    expect(page.host.querySelector(".qr-fullscreen")?.textContent).toContain("Pairing code");
    await click(page.host.querySelector(".qr-fullscreen-close"));
    expect(page.host.querySelector(".qr-fullscreen")).toBeNull();
    expect(page.host.querySelector("[data-testid=pairing-valid-until]")).not.toBeNull();
    await click(buttonNamed("Show code"));
    expect(page.host.querySelector(".qr-fullscreen")).not.toBeNull();
    expect(sent("begin_device_pairing")).toHaveLength(1);
  });

  it("goes 500 ms after its expiry and is withdrawn from the backend", async () => {
    await open();
    await click(buttonNamed("Show code"));
    await backend.answer("begin_device_pairing", ok(CODE));
    await act(async () => vi.advanceTimersByTime(5 * 60_000 + 499));
    expect(page.host.querySelector(".qr-fullscreen")).not.toBeNull();
    expect(sent("cancel_device_pairing")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(page.host.querySelector(".qr-fullscreen")).toBeNull();
    expect(page.host.querySelector("[data-testid=pairing-valid-until]")).toBeNull();
    expect(text()).toContain("The code has expired. Show a new one.");
    expect(sent("cancel_device_pairing")).toHaveLength(1);
  });

  it("goes when the other device links, and the list is reloaded", async () => {
    await open([THIS]);
    expect(text()).toContain("No other devices");
    await click(buttonNamed("Show code"));
    await backend.answer("begin_device_pairing", ok(CODE));
    await act(async () => events.dispatch("own-devices-changed", null));
    expect(page.host.querySelector(".qr-fullscreen")).toBeNull();
    expect(text()).toContain("Device paired.");
    await reload([THIS, OTHER]);
    expect(page.host.querySelectorAll("[data-testid=device-row]")).toHaveLength(2);
    // Withdrawing is the backend's own business here: the code was used.
    expect(sent("cancel_device_pairing")).toHaveLength(0);
  });

  it("is withdrawn by its cancel button", async () => {
    await open();
    await click(buttonNamed("Show code"));
    await backend.answer("begin_device_pairing", ok(CODE));
    await click(page.host.querySelector(".qr-fullscreen-close"));
    await click(buttonNamed("Cancel"));
    expect(sent("cancel_device_pairing")).toHaveLength(1);
    expect(page.host.querySelector("[data-testid=pairing-valid-until]")).toBeNull();
  });
});

describe("linking with a code", () => {
  it("sends the trimmed code behind a busy dialog and reloads once linked", async () => {
    await open([THIS]);
    await click(buttonNamed("Scan code"));
    const area = page.host.querySelector(".device-pair-scan textarea") as HTMLTextAreaElement;
    await act(async () => typeInto(area, "  halvo-pair:1:abc \n"));
    await click(buttonNamed("Link now"));
    expect(sent("complete_device_pairing")).toEqual([{ code: "halvo-pair:1:abc" }]);
    expect(page.host.querySelector("[role=alertdialog][aria-busy=true]")?.textContent).toContain("Waiting for the other device…");
    await backend.answer("complete_device_pairing", ok(null));
    expect(page.host.querySelector("[role=alertdialog]")).toBeNull();
    expect(text()).toContain("Device paired.");
    await reload([THIS, OTHER]);
  });

  it("shows the failure's own text", async () => {
    await open([THIS]);
    await click(buttonNamed("Scan code"));
    const area = page.host.querySelector(".device-pair-scan textarea") as HTMLTextAreaElement;
    await act(async () => typeInto(area, "halvo-pair:1:own"));
    await click(buttonNamed("Link now"));
    await backend.answer("complete_device_pairing", fail("pairing_rejected", "self_pairing"));
    expect(page.host.querySelector(".error")?.textContent).toBe("This is this device's own code — scan it on the other device.");
    expect(page.host.querySelector("[role=alertdialog]")).toBeNull();
  });

  const t = (key: string) => key;
  it.each([
    ["unreachable", { code: "peer_not_reachable", message: "peer not reachable" }, "devices.errors.unreachable"],
    ["another profile's device", { code: "pairing_rejected", message: "descriptor_rejected" }, "devices.errors.foreignProfile"],
    ["another device", { code: "pairing_rejected", message: "descriptor_peer_mismatch" }, "devices.errors.foreignProfile"],
    ["a used code", { code: "pairing_rejected", message: "no_active_pairing" }, "devices.errors.staleCode"],
    ["an expired pairing", { code: "pairing_rejected", message: "pairing_expired" }, "devices.errors.staleCode"],
    ["a wrong code", { code: "pairing_rejected", message: "pairing_mismatch" }, "devices.errors.staleCode"],
    ["an expired code", { code: "pairing_rejected", message: "pairing_code_expired" }, "devices.errors.staleCode"],
    ["no pairing code", { code: "pairing_rejected", message: "invalid_pairing_code" }, "devices.errors.notPairingCode"],
    ["the own code", { code: "pairing_rejected", message: "self_pairing" }, "devices.errors.selfPair"],
    ["another refusal", { code: "pairing_rejected", message: "storage_unavailable" }, "devices.pairFailed (storage_unavailable)"],
    ["any failure with a message", { code: "internal", message: "boom" }, "devices.pairFailed (boom)"],
    ["a failure without a message", { code: "internal", message: "" }, "devices.pairFailed"],
  ])("%s", (_name, error, shown) => {
    expect(pairingErrorText(error, t)).toBe(shown);
  });
});
