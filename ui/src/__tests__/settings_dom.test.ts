// @vitest-environment jsdom
// The settings side of the main screen, through the shell over a scripted backend: the profile
// tile and the drawer open the own profile (Profile ID, the invite copied fresh or from the
// stored text, the name editor), the interface pickers apply and send the preferences, the
// notification switches send the whole record and take a refusal back, About shows the version
// the backend reports, a disclosure's stored state, the full-window QR view's history entry,
// every control's accessible name, and the controls shown only where the backend has commands.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type Reply, useTransport } from "../api/transport";
import { AppShell } from "../app/AppShell";
import { LocaleProvider } from "../app/LocaleProvider";
import { UiPrefsProvider } from "../app/UiPrefsProvider";
import { SETTINGS_FEATURES } from "../screens/settings/backendFeatures";
import { QR_HISTORY_MARKER, QrFullscreenView } from "../screens/settings/QrFullscreenView";
import { SettingsAccordion } from "../screens/settings/SettingsFrame";
import { directChat, muteAudio, ok, unlockedAnswer, until, windowWidth } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const source = process.env.HALVO_SOURCE_DIR ?? join(__dirname, "..", "..", "..");
const FINGERPRINT = "ab12".repeat(8);
const STORED_INVITE = "halvo:stored-invite";
const PREFS = {
  notificationsEnabled: true,
  notificationSoundsEnabled: true,
  messageSoundEnabled: true,
  inviteSoundEnabled: true,
  callRingtoneEnabled: true,
  vibrationEnabled: false,
  notificationPreviewMode: "private",
};

let host: HTMLDivElement;
let root: Root;
let sent: [string, unknown][];
// Answers that differ from the unlocked profile's defaults.
let replies: Record<string, Reply>;
let clipboard: string[];

const button = (scope: ParentNode, label: string) =>
  [...scope.querySelectorAll("button")].find((b) => b.textContent?.trim() === label || b.getAttribute("aria-label") === label) as HTMLButtonElement | undefined;
const args = (cmd: string) => sent.filter(([c]) => c === cmd).map(([, a]) => a);
const view = (id: string) => host.querySelector("[data-testid=settings-" + id + "]") as HTMLElement | null;
const click = (el: Element | null | undefined) => act(async () => (el as HTMLElement).click());

function answer(cmd: string): Reply {
  if (cmd in replies) {
    return replies[cmd];
  }
  switch (cmd) {
    case "get_my_profile":
      return ok({ public_id: "me", display_name: "Bob", public_key: "kb", fingerprint: FINGERPRINT, invite_string: STORED_INVITE });
    case "get_notification_prefs":
      return ok(PREFS);
    case "get_version_info":
      return ok({ app_version: "1.26.60", debug_build: false, protocol_version: 3 });
    case "get_update_check_status":
      return ok({ update_available: false, auto_check_enabled: true });
    default:
      return unlockedAnswer(cmd, { contacts: [], chats: [directChat("chat1", ["c1"])] });
  }
}

async function mount() {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(createElement(LocaleProvider, null, createElement(UiPrefsProvider, null, createElement(AppShell)))));
  await until("the main layout", () => host.querySelector("[data-testid=main-layout]") !== null);
}

async function openDrawerEntry(label: string) {
  await click(host.querySelector(".hamburger"));
  await click(button(host.querySelector(".menu-drawer")!, label));
}

beforeEach(() => {
  sent = [];
  replies = {};
  clipboard = [];
  localStorage.clear();
  muteAudio();
  windowWidth(false);
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: async (text: string) => void clipboard.push(text) },
  });
  useTransport({
    call: (cmd, a) => {
      sent.push([cmd, a]);
      return Promise.resolve(answer(cmd));
    },
    reconnect: async () => {},
    insideShell: false,
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  if (root) {
    act(() => root.unmount());
    host.remove();
  }
});

describe("the own profile", () => {
  it("opens from the profile tile and from the drawer, and refreshes the profile on entry", async () => {
    await mount();
    const before = args("get_my_profile").length;
    await click(host.querySelector("[data-testid=profile-tile]"));
    expect(view("profile")).not.toBeNull();
    expect((host.querySelector("[data-testid=profile-id]") as HTMLInputElement).value).toBe(FINGERPRINT);
    await until("the profile read again", () => args("get_my_profile").length > before);
    await click(host.querySelector(".hamburger"));
    expect([...host.querySelectorAll(".menu-drawer button")].map((b) => b.textContent?.trim())).toEqual([
      "My profile",
      "Contacts",
      "Security",
      "Notifications",
      "My devices",
      "Network",
      "Interface",
      "About",
      "Lock",
      "Quit",
    ]);
  });

  it("on a narrow window comes forward with a back button that returns to the chat list", async () => {
    windowWidth(true);
    await mount();
    const layout = () => host.querySelector("[data-testid=main-layout]")!;
    expect(layout().classList.contains("mobile-list")).toBe(true);
    await click(host.querySelector("[data-testid=profile-tile]"));
    expect(layout().classList.contains("mobile-main")).toBe(true);
    const back = view("profile")!.querySelector(".mobile-back-btn") as HTMLButtonElement;
    expect(back.getAttribute("aria-label")).toBe("Back to chats");
    await click(back);
    expect(layout().classList.contains("mobile-list")).toBe(true);
    expect(view("profile")).toBeNull();
  });

  it.each<[string, Reply, string]>([
    ["a fresh invite is copied", ok("halvo:fresh-invite"), "halvo:fresh-invite"],
    ["the stored invite when generating fails", { ok: false, error: { code: "internal", message: "x" } }, STORED_INVITE],
  ])("Copy invite: %s", async (_what, generated, copied) => {
    replies.generate_invite_string = generated;
    await mount();
    await click(host.querySelector("[data-testid=profile-tile]"));
    await click(host.querySelector("[data-testid=copy-invite]"));
    await until("the copy", () => clipboard.length > 0);
    expect(clipboard).toEqual([copied]);
    expect(host.querySelector(".toast")?.textContent).toBe("Invite copied");
  });

  it.each<[string, string, unknown[], string | null]>([
    ["an empty name is refused without a command", "   ", [], "Enter a profile name."],
    ["the same name leaves editing without a command", " Bob ", [], null],
    ["a new name is saved trimmed", "  Robert ", [{ displayName: "Robert" }], null],
  ])("the name editor: %s", async (_what, typed, renames, error) => {
    await mount();
    await click(host.querySelector("[data-testid=profile-tile]"));
    await click(button(host, "Edit name"));
    const input = host.querySelector("[data-testid=profile-name-input]") as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(input, typed);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await until("the save", () => (error ? host.querySelector(".profile-page .error") !== null : !host.querySelector("[data-testid=profile-name-input]")));
    expect(args("rename_profile")).toEqual(renames);
    expect(host.querySelector(".profile-page .error")?.textContent ?? null).toBe(error);
  });

  it("Escape leaves the name editor with the stored name", async () => {
    await mount();
    await click(host.querySelector("[data-testid=profile-tile]"));
    await click(button(host, "Edit name"));
    const input = host.querySelector("[data-testid=profile-name-input]") as HTMLInputElement;
    await act(async () => input.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(host.querySelector("[data-testid=profile-name-input]")).toBeNull();
    expect(host.querySelector(".profile-display-name")?.textContent).toBe("Bob");
    expect(args("rename_profile")).toEqual([]);
  });
});

describe("the interface settings", () => {
  it("applies a chosen skin, theme and chat size at once and sends the whole record", async () => {
    await mount();
    await openDrawerEntry("Interface");
    const settings = view("interface")!;
    const orchid = settings.querySelector(".skin-picker [data-value=orchid]") as HTMLElement;
    await click(orchid);
    expect(document.documentElement.getAttribute("data-skin")).toBe("orchid");
    expect(orchid.getAttribute("aria-checked")).toBe("true");
    await click(settings.querySelector(".theme-picker [data-value=dark]"));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    await click(settings.querySelectorAll(".font-scale-picker")[1].querySelector("[data-value=xl]"));
    expect(document.documentElement.style.getPropertyValue("--chat-font-base")).toBe("18px");
    expect(document.documentElement.style.getPropertyValue("--ui-font-base")).not.toBe("18px");
    const last = args("set_ui_prefs").at(-1) as { prefs: Record<string, unknown> };
    expect(last.prefs).toMatchObject({ skin: "orchid", theme: "dark", chat_font_scale: "xl", ui_font_scale: "md" });
  });

  it("gives each skin preview its own skin, and the classic coral label its own key", async () => {
    await mount();
    await openDrawerEntry("Interface");
    const previews = [...view("interface")!.querySelectorAll(".skin-option")].map((o) => [
      o.querySelector(".skin-preview")?.getAttribute("data-skin"),
      o.querySelector(".skin-option-label")?.textContent,
    ]);
    expect(previews).toEqual([
      ["halvo", "Halvo"],
      ["classic-coral", "Classic Coral"],
      ["coral", "Coral"],
      ["orchid", "Orchid"],
      ["azure", "Azure"],
      ["meadow", "Meadow"],
    ]);
  });
});

describe("the desktop integration switches", () => {
  const switchOf = (id: string) => host.querySelector("[data-testid=" + id + "]") as HTMLInputElement;
  it.each<[string, string, string, string]>([
    ["close to tray", "close-to-tray", "set_close_to_tray_enabled", "Could not save desktop setting"],
    ["start at login", "autostart", "set_autostart_enabled", "Could not change autostart setting"],
  ])("a refused %s change returns the switch and says so; both wait while it saves", async (_what, id, cmd, text) => {
    replies.get_desktop_integration_prefs = ok({ closeToTray: true, autostart: false });
    let refuse: (reply: Reply) => void = () => {};
    useTransport({
      call: (c, a) => {
        sent.push([c, a]);
        return c === cmd ? new Promise<Reply>((resolve) => (refuse = resolve)) : Promise.resolve(answer(c));
      },
      reconnect: async () => {},
      insideShell: true,
    });
    await mount();
    await openDrawerEntry("Interface");
    await until("the desktop section", () => switchOf(id) !== null);
    const before = switchOf(id).checked;
    await click(switchOf(id));
    expect(switchOf(id).checked).toBe(!before);
    expect(switchOf("close-to-tray").disabled && switchOf("autostart").disabled).toBe(true);
    expect(args(cmd)).toEqual([{ enabled: !before }]);
    await act(async () => refuse({ ok: false, error: { code: "internal", message: "autostart enable failed: x" } }));
    expect(switchOf(id).checked).toBe(before);
    expect(switchOf("autostart").disabled).toBe(false);
    expect(view("interface")!.querySelector(".error")?.textContent).toBe(text);
  });

  const inTheWindow = () =>
    useTransport({
      call: (c, a) => {
        sent.push([c, a]);
        return Promise.resolve(answer(c));
      },
      reconnect: async () => {},
      insideShell: true,
    });

  it("is left out when the record cannot be read", async () => {
    replies.get_desktop_integration_prefs = { ok: false, error: { code: "internal", message: "autostart status failed: x" } };
    inTheWindow();
    await mount();
    await openDrawerEntry("Interface");
    await until("the read", () => args("get_desktop_integration_prefs").length > 0);
    expect(switchOf("close-to-tray")).toBeNull();
  });

  it("is left out in a browser on the served address, which has no tray and no login entry", async () => {
    replies.get_desktop_integration_prefs = ok({ closeToTray: true, autostart: false });
    await mount();
    await openDrawerEntry("Interface");
    await until("the interface view", () => view("interface") !== null);
    expect(switchOf("close-to-tray")).toBeNull();
    expect(switchOf("autostart")).toBeNull();
    expect(args("get_desktop_integration_prefs")).toEqual([]);
  });
});

describe("the notification settings", () => {
  it("sends the whole record on a change; a refusal puts it back with the failure text", async () => {
    await mount();
    await openDrawerEntry("Notifications");
    await until("the record", () => host.querySelector("[data-testid=notifications-enabled]") !== null);
    const cue = () => host.querySelector(".notification-cue-row[data-cue=message] input") as HTMLInputElement;
    await click(cue());
    await until("the save", () => args("set_notification_prefs").length === 1);
    expect(args("set_notification_prefs")[0]).toEqual({ prefs: { ...PREFS, messageSoundEnabled: false } });
    replies.set_notification_prefs = { ok: false, error: { code: "internal", message: "" } };
    const main = host.querySelector("[data-testid=notifications-enabled]") as HTMLInputElement;
    await click(main);
    await until("the refusal", () => host.querySelector("[data-testid=settings-notifications] .error") !== null);
    expect(main.checked).toBe(true);
    expect(host.querySelector("[data-testid=settings-notifications] .error")?.textContent).toBe("Could not save notification settings");
  });

  it("with notifications off disables the modes, sounds and test, never the cue buttons", async () => {
    replies.get_notification_prefs = ok({ ...PREFS, notificationsEnabled: false });
    await mount();
    await openDrawerEntry("Notifications");
    await until("the record", () => host.querySelector("[data-testid=notifications-enabled]") !== null);
    const settings = view("notifications")!;
    expect([...settings.querySelectorAll(".preview-mode-option")].every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect([...settings.querySelectorAll(".notification-cue-row input")].every((i) => (i as HTMLInputElement).disabled)).toBe(true);
    expect(button(settings, "Send a test notification")!.disabled).toBe(true);
    const cues = [...settings.querySelectorAll(".cue-test-btn")] as HTMLButtonElement[];
    expect(cues.map((b) => b.disabled)).toEqual([false, false, false]);
  });
});

describe("the About dialog", () => {
  it.each<[string, boolean, string]>([
    ["a release build", false, "Release"],
    ["a debug build", true, "Debug · release-UI"],
  ])("shows the version the backend reports: %s", async (_what, debug, build) => {
    replies.get_version_info = ok({ app_version: "9.8.7", debug_build: debug, protocol_version: 4 });
    await mount();
    await openDrawerEntry("About");
    await until("the version", () => host.querySelector("[data-testid=version-grid]") !== null);
    const rows = [...host.querySelectorAll(".version-grid-row")].map((r) => [r.querySelector("dt")?.textContent, r.querySelector("dd")?.textContent]);
    expect(rows).toEqual([
      ["Version", "9.8.7"],
      ["Build", build],
      ["Protocol", "4"],
    ]);
    // A status without a latest version says neither that it is current nor that one is due.
    expect(host.querySelector(".about-updates")?.textContent).not.toContain("You have the newest version.");
    await click(host.querySelector(".about-dialog .modal-close"));
    expect(host.querySelector("[data-testid=about-dialog]")).toBeNull();
  });

  it.each<[string, Reply, string]>([
    [
      "a newer release",
      ok({ latest_version: "1.27.0", update_available: true, auto_check_enabled: true, last_checked_at: 1800000000 }),
      "A new version is available.",
    ],
    ["the same release", ok({ latest_version: "1.26.60", update_available: false, auto_check_enabled: true }), "You have the newest version."],
    [
      "a manifest that does not verify",
      { ok: false, error: { code: "update_check_failed", message: "update check failed: manifest signature does not verify" } },
      "Could not check for updates.",
    ],
  ])("checks for updates on request and says what it found: %s", async (_what, reply, shown) => {
    replies.check_app_update = reply;
    await mount();
    await openDrawerEntry("About");
    await click(button(host.querySelector("[data-testid=about-dialog]")!, "Check for updates"));
    await until("the check's outcome", () => host.querySelector(".about-updates")?.textContent?.includes(shown) ?? false);
    expect(args("check_app_update")).toHaveLength(1);
  });

  it.each<[string, boolean | undefined, boolean]>([
    ["a build without a release key", false, true],
    ["a build with one", true, false],
    ["a backend that does not say", undefined, false],
  ])("says when update checks are not set up: %s", async (_what, configured, shown) => {
    replies.get_update_check_status = ok({ update_available: false, auto_check_enabled: true, checks_configured: configured });
    await mount();
    await openDrawerEntry("About");
    await until("the status", () => !(host.querySelector("[data-testid=about-autocheck]") as HTMLInputElement).disabled);
    expect(host.querySelector(".about-updates")?.textContent?.includes("Update checks are not set up for this build.")).toBe(shown);
  });

  it("opens from the sidebar's brand button and closes on a press on the backdrop", async () => {
    await mount();
    await click(host.querySelector(".sidebar-brand-btn"));
    expect(host.querySelector("[data-testid=about-dialog]")).not.toBeNull();
    await click(host.querySelector(".about-dialog"));
    expect(host.querySelector("[data-testid=about-dialog]")).not.toBeNull();
    await click(host.querySelector(".modal-backdrop"));
    expect(host.querySelector("[data-testid=about-dialog]")).toBeNull();
  });

  it("keeps the keyboard focus inside: Tab past the last link and Shift+Tab past the close button go round", async () => {
    await mount();
    await click(host.querySelector(".sidebar-brand-btn"));
    await until("the status", () => !(host.querySelector("[data-testid=about-autocheck]") as HTMLInputElement).disabled);
    const dialog = host.querySelector(".about-dialog") as HTMLElement;
    const close = dialog.querySelector(".modal-close") as HTMLButtonElement;
    const links = dialog.querySelectorAll<HTMLAnchorElement>(".update-link");
    const last = links[links.length - 1];
    const tab = (shiftKey: boolean) => act(async () => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true })));
    last.focus();
    await tab(false);
    expect(document.activeElement).toBe(close);
    await tab(true);
    expect(document.activeElement).toBe(last);
    // Inside the dialog Tab is left to the browser.
    const autocheck = dialog.querySelector("[data-testid=about-autocheck]") as HTMLInputElement;
    autocheck.focus();
    await tab(false);
    expect(document.activeElement).toBe(autocheck);
  });
});

describe("accessible names", () => {
  it.each(["profile", "interface", "notifications"])("every control of the %s view is named by its label alone", async (id) => {
    await mount();
    if (id === "profile") {
      await click(host.querySelector("[data-testid=profile-tile]"));
    } else {
      await openDrawerEntry(id === "interface" ? "Interface" : "Notifications");
    }
    await until("the view's controls", () => (view(id)?.querySelectorAll("input, select").length ?? 0) > 0);
    for (const input of view(id)!.querySelectorAll("input, select")) {
      const label = input.id ? host.querySelector("label[for='" + input.id + "']") : input.closest("label");
      expect(label, input.outerHTML).not.toBeNull();
      const description = input.getAttribute("aria-describedby");
      if (description) {
        const hint = document.getElementById(description)!.textContent!;
        expect(label!.textContent).not.toContain(hint);
      }
      expect(label!.textContent!.trim().length).toBeGreaterThan(0);
    }
  });
});

describe("a disclosure section", () => {
  it.each<[string, string | null, boolean]>([
    ["opens when stored as true", "true", true],
    ["stays closed for TRUE in capitals", "TRUE", false],
    ["stays closed when nothing is stored", null, false],
  ])("%s", async (_what, stored, open) => {
    if (stored !== null) {
      localStorage.setItem("halvo.section_open.proxies", stored);
    }
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    await act(async () => root.render(createElement(LocaleProvider, null, createElement(SettingsAccordion, { sectionId: "proxies", title: "Proxies", count: 2 }, "body"))));
    const summary = host.querySelector(".settings-disclosure-summary") as HTMLButtonElement;
    expect(summary.getAttribute("aria-expanded")).toBe(String(open));
    expect(host.querySelector(".settings-disclosure-body") !== null).toBe(open);
    await click(summary);
    expect(localStorage.getItem("halvo.section_open.proxies")).toBe(String(!open));
    expect(host.querySelector(".settings-disclosure-marker")?.textContent).toBe(open ? "+" : "-");
  });
});

describe("the full-window QR view", () => {
  const render = async (onClose: () => void) => {
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    await act(async () => root.render(createElement(LocaleProvider, null, createElement(QrFullscreenView, { value: "halvo:x", onClose }))));
  };

  it("pushes a marked history entry; Escape closes once and steps back over it", async () => {
    const onClose = vi.fn();
    const back = vi.spyOn(window.history, "back").mockImplementation(() => {});
    await render(onClose);
    expect((window.history.state as Record<string, unknown>)[QR_HISTORY_MARKER]).toBe(true);
    const dialog = host.querySelector(".qr-fullscreen") as HTMLElement;
    await act(async () => dialog.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    await act(async () => dialog.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(back).toHaveBeenCalledTimes(1);
  });

  it("the back action closes it without a second history step, and draws the code a turn later", async () => {
    const onClose = vi.fn();
    const back = vi.spyOn(window.history, "back").mockImplementation(() => {});
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await render(onClose);
    expect(host.querySelector(".qr-card-placeholder")).not.toBeNull();
    await act(async () => vi.runOnlyPendingTimers());
    expect(host.querySelector(".qr-code-svg")).not.toBeNull();
    vi.useRealTimers();
    await act(async () => window.dispatchEvent(new PopStateEvent("popstate", { state: null })));
    await click(host.querySelector(".qr-fullscreen-close"));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(back).not.toHaveBeenCalled();
  });
});

describe("controls that need backend commands", () => {
  const table = readFileSync(join(source, "src/api/registry/command_table.cpp"), "utf8");
  const registered = new Set([...table.matchAll(/\{"([a-z_]+)",\s*(?:Sync|Async),/g)].map((m) => m[1]));
  it.each(Object.entries(SETTINGS_FEATURES))("%s is shown exactly when the program registers its commands", (_name, feature) => {
    expect(registered.size).toBeGreaterThan(20);
    expect(feature.available).toBe(feature.commands.every((c) => registered.has(c)));
  });
});
