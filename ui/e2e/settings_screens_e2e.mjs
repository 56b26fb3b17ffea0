// The settings side of the page between two real programs in two network namespaces, one
// headless chromium page each, driven through the interface: A's profile tile opens the own
// profile with its Profile ID and invite; "Copy invite" puts the invite on the clipboard and B
// adds A from it. A message each way gives A's chat an inbound and an outbound bubble, whose
// computed colours and the list's background follow each chosen skin (and the halvo skin's log
// layout against the others' bubble layout). The About dialog shows the version the backend
// reports. Then A changes a setting in each view (name, skin, theme, chat text size, video
// sound, close to tray, start at login, automatic update checks, notification cue and preview
// mode, language; some by the keyboard), A's program is restarted, and each change is back after
// the unlock. Every control of each view is reached by Tab and named by its label alone. The
// floating layers stack as the sheet says, and the page cannot hide its window. A narrow window
// shows a view alone with its back button; Arabic mirrors the rows. Screenshots of every
// settings view in light and dark go to the artefact folder.
//
// Run by tests/netns/netns_bench.sh as program 1 (namespace 1, where A and its chromium run),
// with `true` as program 2: B and its chromium are started in namespace 2 with ip netns exec.
//
//   node settings_screens_e2e.mjs <path to halvo> <artefact folder>
import { join } from "node:path";
import { chromium } from "playwright-core";
import { chromiumInNamespace, endRun, ipcCall, launchChromium, listeningPort, twoNamespaceRun, waitFor } from "./harness.mjs";

const session = twoNamespaceRun("settings_screens_e2e", "settings");
const { program, artefacts, names, text, work, check, failures, children, browsers,
  startProgram, shot, openPage, createProfile } = session;
const PASSWORD = "correct horse battery";
// The pages may use the clipboard; a policy violation or a command the backend does not know
// fails the run.
const pageOptions = {
  viewport: { width: 1180, height: 800 },
  permissions: ["clipboard-read", "clipboard-write"],
  failOn: /Content Security Policy|unknown command/i,
};

// A screenshot of the whole open settings view: the window grows to the view's height first.
async function viewShot(page, name) {
  const size = page.viewportSize();
  const height = await page.evaluate(() => {
    const view = document.querySelector(".settings-view, .profile-page");
    return view ? view.scrollHeight + view.getBoundingClientRect().top : 0;
  });
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, Math.ceil(height)) });
  await shot(page, name);
  await page.setViewportSize(size);
}

// Opens a drawer entry by its test id.
async function openEntry(page, id) {
  await page.click(".hamburger");
  await page.click("[data-testid=menu-" + id + "]");
}

// The computed look of the open chat: the list's background, each side's bubble fill (colour
// and image) and text colour, and where the outbound row sits in the list.
const chatLook = () => {
  const list = document.querySelector("[data-testid=message-list]");
  const bubble = (side) => document.querySelector(".message-row." + side + " .message-bubble");
  const fill = (el) => {
    const s = getComputedStyle(el);
    return { color: s.backgroundColor, image: s.backgroundImage, text: s.color, radius: s.borderTopLeftRadius };
  };
  const listBox = list.getBoundingClientRect();
  const out = document.querySelector(".message-row.outbound").getBoundingClientRect();
  const inn = document.querySelector(".message-row.inbound").getBoundingClientRect();
  return {
    list: getComputedStyle(list).backgroundColor,
    inbound: fill(bubble("inbound")),
    outbound: fill(bubble("outbound")),
    outboundAtStart: Math.abs(out.left - inn.left) < 2,
    outboundFullWidth: out.width > listBox.width * 0.8,
  };
};

// What each skin must look like in the light theme.
const SKINS = [
  ["halvo", "rgba(0, 0, 0, 0)", "rgb(255, 255, 255)", "rgb(109, 118, 125)", "none", true],
  ["classic-coral", "rgba(0, 0, 0, 0)", "rgb(229, 229, 234)", "rgb(52, 199, 89)", "none", false],
  ["coral", "rgba(0, 0, 0, 0)", "rgb(233, 233, 235)", null, "linear-gradient(rgb(11, 147, 246), rgb(0, 122, 255))", false],
  ["orchid", "rgb(246, 244, 253)", "rgb(255, 255, 255)", null, "linear-gradient(135deg, rgb(115, 96, 242), rgb(95, 46, 234))", false],
  ["azure", "rgb(233, 238, 241)", "rgb(255, 255, 255)", "rgb(238, 255, 222)", "none", false],
  ["meadow", "rgb(236, 229, 221)", "rgb(255, 255, 255)", "rgb(220, 248, 198)", "none", false],
];

async function pickSkin(page, skin) {
  await openEntry(page, "interface");
  await page.click(".skin-picker [data-value=" + skin + "]");
  await page.click(".chat-row-button");
  await page.waitForSelector("[data-testid=chat-view] .message-row.outbound .message-bubble", { timeout: 10000 });
  // The bubbles' entry animation has ended.
  await waitFor(page, () => document.getAnimations().every((a) => a.playState !== "running"), null, "the bubbles' entrance", 5000);
}

// Each field and switch of the open settings view (and of an open dialog) against the accessible
// name and description chromium gives it: the name is its label's text alone, the label holds
// no hint, and a hint the control points to is its description. Returns the mismatches.
async function unlabelledControls(page) {
  const bad = [];
  const controls = await page.$$(".settings-view input, .settings-view select, .profile-page input, .modal input, .modal select");
  if (controls.length === 0) {
    bad.push("no controls found");
  }
  for (const control of controls) {
    const expected = await control.evaluate((el) => {
      const own = el.id ? document.querySelector("label[for='" + el.id + "']") : null;
      const node = own ?? el.closest("label");
      const described = el.getAttribute("aria-describedby");
      const description = described ? described.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" ").trim() : "";
      if (!node) {
        return { label: null, description, hintInLabel: false };
      }
      const copy = node.cloneNode(true);
      copy.querySelectorAll("input, select").forEach((c) => c.remove());
      return { label: copy.textContent.trim(), description, hintInLabel: node.querySelector(".hint") !== null };
    });
    const snapshot = await page.accessibility.snapshot({ root: control, interestingOnly: false });
    const name = snapshot?.name ?? "";
    const description = snapshot?.description ?? "";
    if (!expected.label || name !== expected.label || expected.hintInLabel || description !== expected.description) {
      bad.push({ ...expected, name, gotDescription: description });
    }
  }
  return bad;
}

// Tabs from the first control of the open view through the rest: every enabled button, field
// and link of the view gets the keyboard focus. Returns the ones never reached.
async function unreachableByTab(page, root) {
  const count = await page.evaluate((sel) => {
    const controls = [...document.querySelector(sel).querySelectorAll("button, input, select, textarea, a[href]")].filter((el) => !el.disabled);
    controls.forEach((el, i) => el.setAttribute("data-tab-probe", String(i)));
    controls[0]?.focus();
    window.__tabSeen = new Set(controls[0] ? ["0"] : []);
    return controls.length;
  }, root);
  for (let i = 0; i < count * 2 + 4; i++) {
    await page.keyboard.press("Tab");
    const all = await page.evaluate((total) => {
      const at = document.activeElement?.getAttribute("data-tab-probe");
      if (at !== null && at !== undefined) {
        window.__tabSeen.add(at);
      }
      return window.__tabSeen.size === total;
    }, count);
    if (all) {
      break;
    }
  }
  return page.evaluate(() => {
    const missed = [...document.querySelectorAll("[data-tab-probe]")].filter((el) => !window.__tabSeen.has(el.getAttribute("data-tab-probe")))
      .map((el) => el.outerHTML.slice(0, 120));
    document.querySelectorAll("[data-tab-probe]").forEach((el) => el.removeAttribute("data-tab-probe"));
    return missed;
  });
}

async function viewShots(page, theme) {
  await page.click("[data-testid=profile-tile]");
  await page.waitForSelector("[data-testid=settings-profile]");
  await shot(page, "profile-" + theme);
  check((await unreachableByTab(page, "[data-testid=settings-profile]")).length === 0, "the keyboard reaches every control of the profile view");
  // The name editor's field too.
  await page.click(".profile-edit-name-btn");
  await page.waitForSelector("[data-testid=profile-name-input]");
  const profileNames = await unlabelledControls(page);
  check(profileNames.length === 0, "every control of the profile view is named by its label alone: " + JSON.stringify(profileNames));
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=profile-name-input]", { state: "detached", timeout: 5000 });
  await openEntry(page, "interface");
  await page.waitForSelector("[data-testid=settings-interface] .theme-option", { timeout: 10000 });
  // A browser on the served address has no tray and no login entry to offer.
  check(!(await page.$("[data-testid=close-to-tray], [data-testid=autostart]")), "the browser's interface view offers no close to tray or start at login");
  await viewShot(page, "interface-" + theme);
  const interfaceNames = await unlabelledControls(page);
  check(interfaceNames.length === 0, "every control of the interface view is named by its label alone: " + JSON.stringify(interfaceNames));
  const interfaceMissed = await unreachableByTab(page, "[data-testid=settings-interface]");
  check(interfaceMissed.length === 0, "the keyboard reaches every control of the interface view: " + JSON.stringify(interfaceMissed));
  await page.locator(".skin-picker").scrollIntoViewIfNeeded();
  await page.locator(".skin-picker").screenshot({ path: join(artefacts, "interface-skins-" + theme + ".png") });
  await openEntry(page, "notifications");
  await page.waitForSelector("[data-testid=notifications-enabled]", { timeout: 10000 });
  await viewShot(page, "notifications-" + theme);
  const notificationNames = await unlabelledControls(page);
  check(notificationNames.length === 0, "every control of the notification view is named by its label alone: " + JSON.stringify(notificationNames));
  const notificationMissed = await unreachableByTab(page, "[data-testid=settings-notifications]");
  check(notificationMissed.length === 0, "the keyboard reaches every control of the notification view: " + JSON.stringify(notificationMissed));
  await openEntry(page, "about");
  await page.waitForSelector("[data-testid=version-grid]", { timeout: 10000 });
  await waitFor(page, () => document.getAnimations().every((a) => a.playState !== "running"), null, "the dialog's entrance", 5000);
  await shot(page, "about-" + theme);
  const aboutNames = await unlabelledControls(page);
  check(aboutNames.length === 0, "every control of the About dialog is named by its label alone: " + JSON.stringify(aboutNames));
  const aboutMissed = await unreachableByTab(page, "[data-testid=about-dialog]");
  check(aboutMissed.length === 0, "the keyboard reaches every control of the About dialog: " + JSON.stringify(aboutMissed));
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=about-dialog]", { state: "detached", timeout: 5000 });
}

// The page in use when a step fails, for a screenshot of what it showed.
let current = null;
try {
  let a = startProgram(join(work, "a"));
  const b = startProgram(join(work, "b"), names[1]);
  const browserA = await launchChromium(chromium);
  browsers.push(browserA);
  const browserB = await launchChromium(chromium, chromiumInNamespace(work, names[1]));
  browsers.push(browserB);
  let pageA = await openPage(browserA, await a.url, "A", pageOptions);
  const pageB = await openPage(browserB, await b.url, "B", pageOptions);
  current = pageA;
  const alice = await createProfile(pageA, "Alice");
  await createProfile(pageB, "Bob");

  // The profile tile, reached by the keyboard, opens the own profile.
  await pageA.focus("[data-testid=profile-tile]");
  await pageA.keyboard.press("Enter");
  await pageA.waitForSelector("[data-testid=settings-profile]", { timeout: 5000 });
  check((await pageA.inputValue("[data-testid=profile-id]")) === alice.fingerprint, "the profile tile opens the own profile with its Profile ID");
  check((await pageA.$(".profile-invite-section [data-testid=copy-invite]")) !== null, "the own profile shows the invite");
  const idName = await pageA.evaluate(() => {
    const input = document.querySelector("[data-testid=profile-id]");
    return document.querySelector("label[for='" + input.id + "']")?.textContent;
  });
  check(idName === text("profile.profileId"), "the Profile ID field is labelled by its label alone: " + idName);
  await pageA.click("[data-testid=copy-invite]");
  await pageA.waitForSelector(".toast >> text=" + text("profile.inviteCopied"), { timeout: 5000 });
  const invite = await pageA.evaluate(() => navigator.clipboard.readText());
  check(invite.startsWith("halvo:"), "Copy invite puts the invite on the clipboard");
  // The toast stands above a dialog.
  await pageA.click("[data-testid=show-invite-qr]");
  await pageA.waitForSelector(".qr-fullscreen .qr-code-svg", { timeout: 10000 });
  await shot(pageA, "invite-qr");
  const qrPng = join(work, "invite-qr-view.png");
  await (await pageA.$(".qr-scan-surface")).screenshot({ path: qrPng });
  await pageA.keyboard.press("Escape");
  await pageA.waitForSelector(".qr-fullscreen", { state: "detached", timeout: 5000 });
  check(true, "the invite's QR view opens and closes with Escape");

  // B reads A's invite from the QR view's image: it names A's Profile ID.
  await pageB.click("[data-testid=open-add-contact]");
  await pageB.click(".add-contact-qr-toggle");
  await pageB.click("[data-testid=qr-tab-image]");
  await pageB.setInputFiles("[data-testid=qr-file-input]", qrPng);
  await waitFor(pageB, () => document.querySelector("[data-testid=invite-input]")?.value || "", null, "the decoded invite");
  await pageB.waitForSelector("[data-testid=invite-preview]", { timeout: 10000 });
  check((await pageB.inputValue("[data-testid=invite-input]")).startsWith("halvo:") &&
    (await pageB.textContent("[data-testid=invite-preview]")).includes(alice.fingerprint), "the invite's QR view decodes to an invite with A's Profile ID");

  // B adds A from the copied invite.
  await pageB.fill("[data-testid=invite-input]", "");
  await pageB.fill("[data-testid=invite-input]", invite);
  await pageB.waitForSelector("[data-testid=invite-preview]", { timeout: 10000 });
  await pageB.click(".add-contact-submit");
  await pageB.waitForSelector("[data-testid=chat-view]", { timeout: 15000 });
  await waitFor(pageB, () => document.querySelector(".chat-header-name")?.textContent === "Alice", null, "B's chat with Alice", 10000);
  check(true, "B adds A from the invite A copied");

  // A message each way: B's reaches A as a request, which A accepts; A replies.
  let port = null;
  for (let i = 0; i < 50 && port === null; i++) {
    port = listeningPort(a.child.pid);
    if (port === null) {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  const dial = await ipcCall(pageB, "connect_peer", { multiaddr: "/ip4/" + process.env.NETNS_ADDR + "/tcp/" + port + "/p2p/" + alice.peer_id });
  check(dial.ok, "B's node connects to A's");
  await pageB.fill("[data-testid=composer-input]", "hello Alice");
  await pageB.keyboard.press("Enter");
  await pageA.waitForSelector("[data-testid=sidebar-requests]", { timeout: 40000 });
  const listed = await ipcCall(pageA, "list_contacts", {});
  const bob = listed.value.find((c) => c.trust_status === "pending");
  check((await ipcCall(pageA, "accept_contact_request", { contactId: bob.local_id })).ok, "A accepts B's request");
  await pageA.click(".chat-row-button");
  await pageA.waitForSelector("[data-testid=chat-view] .message-row.inbound .message-bubble", { timeout: 30000 });
  await pageA.fill("[data-testid=composer-input]", "hi Bob");
  await pageA.keyboard.press("Enter");
  await pageA.waitForSelector("[data-testid=chat-view] .message-row.outbound .message-bubble", { timeout: 10000 });

  // Each skin changes the bubbles and the list; halvo keeps the log layout.
  let previous = null;
  for (const [skin, list, inbound, outboundColor, outboundImage, log] of SKINS) {
    await pickSkin(pageA, skin);
    const look = await pageA.evaluate(chatLook);
    const fills = look.inbound.color === inbound && look.list === list &&
      (outboundColor === null || look.outbound.color === outboundColor) && look.outbound.image === outboundImage;
    check(fills, skin + ": the list and bubbles take the skin's colours: " + JSON.stringify(look));
    check(look.outboundAtStart === log && look.outboundFullWidth === log,
      skin + (log ? ": the log layout puts the outbound row full width at the start" : ": the bubble layout puts the outbound row at the end"));
    if (previous) {
      check(JSON.stringify([look.list, look.inbound, look.outbound]) !== JSON.stringify([previous.list, previous.inbound, previous.outbound]),
        skin + ": choosing it changes the computed look");
    }
    previous = look;
    await shot(pageA, "chat-skin-" + skin + "-light");
  }
  // In the picker each preview keeps its own skin while the chat uses another (meadow now).
  await openEntry(pageA, "interface");
  const previews = await pageA.evaluate(() =>
    [...document.querySelectorAll(".skin-preview")].map((p) => [p.dataset.skin, getComputedStyle(p.querySelector(".messages")).backgroundColor]));
  check(JSON.stringify(previews.find(([s]) => s === "orchid")) === JSON.stringify(["orchid", "rgb(246, 244, 253)"]),
    "the orchid preview shows orchid's background while the chat uses meadow: " + JSON.stringify(previews));
  await pickSkin(pageA, "halvo");

  // The About dialog shows the version the backend reports.
  const version = (await ipcCall(pageA, "get_version_info", {})).value;
  await pageA.click(".sidebar-brand-btn");
  await pageA.waitForSelector("[data-testid=version-grid]", { timeout: 10000 });
  const shownVersion = await pageA.textContent(".version-grid-row:first-child dd");
  check(shownVersion === version.app_version, "About shows the backend's version " + version.app_version + ": " + shownVersion);
  // A build without a release key says that update checks are not set up, and one with a key
  // does not.
  const updates = (await ipcCall(pageA, "get_update_check_status", {})).value;
  await pageA.waitForSelector(".about-autocheck input:not([disabled])", { timeout: 10000 });
  const notSetUp = (await pageA.textContent(".about-updates")).includes("Update checks are not set up for this build.");
  check(notSetUp === (updates.checks_configured === false), "About says whether update checks are set up: " + JSON.stringify(updates));
  await pageA.keyboard.press("Escape");

  // The page may bring its window forward but never hide it: the request is refused.
  const hide = await ipcCall(pageA, "shell:hide_window", {});
  check(!hide.ok, "the page's request to hide the window is refused: " + JSON.stringify(hide));

  // The floating layers: a toast above a dialog, the media viewer above the call overlay.
  const stacking = await pageA.evaluate(() => {
    const topAt = (under, over) => {
      const a = document.createElement("div");
      a.className = under;
      const b = document.createElement("div");
      b.className = over;
      for (const el of [a, b]) {
        Object.assign(el.style, { position: "fixed", left: "10px", top: "10px", width: "50px", height: "50px", transform: "none", inset: "auto" });
        el.style.left = "10px";
        el.style.top = "10px";
        document.body.append(el);
      }
      const top = document.elementFromPoint(30, 30);
      a.remove();
      b.remove();
      return top === b;
    };
    return {
      toast: topAt("modal-backdrop", "toast"),
      viewer: topAt("call-overlay", "media-viewer-backdrop"),
      qr: topAt("call-overlay", "qr-fullscreen"),
      fieldMenuOverDialog: topAt("modal-backdrop", "chat-context-menu input-context-menu"),
      fieldMenuOverEditor: topAt("upload-placeholder-backdrop", "chat-context-menu input-context-menu"),
      menuUnderDialog: !topAt("modal-backdrop", "chat-context-menu"),
    };
  });
  check(Object.values(stacking).every(Boolean),
    "a toast draws above a dialog, the media viewer and the QR view above the call overlay, a field's menu above the dialogs: " + JSON.stringify(stacking));

  // Screenshots of each view in the light theme.
  await viewShots(pageA, "light");

  // A change in each view.
  await pageA.click("[data-testid=profile-tile]");
  await pageA.click(".profile-edit-name-btn");
  await pageA.fill("[data-testid=profile-name-input]", "Alice W.");
  await pageA.keyboard.press("Enter");
  await pageA.waitForSelector(".toast >> text=" + text("profile.nameSaved"), { timeout: 10000 });
  await waitFor(pageA, () => document.querySelector(".sidebar-profile-name")?.textContent === "Alice W.", null, "the new name in the sidebar", 10000);
  // A photo (a PNG the page draws, larger than the stored 192 x 192) and a card with a link.
  const photo = await pageA.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = 640;
    canvas.height = 480;
    const g = canvas.getContext("2d");
    const gradient = g.createLinearGradient(0, 0, 640, 480);
    gradient.addColorStop(0, "#1f7a5a");
    gradient.addColorStop(1, "#e0b341");
    g.fillStyle = gradient;
    g.fillRect(0, 0, 640, 480);
    return canvas.toDataURL("image/png").split(",")[1];
  });
  await pageA.setInputFiles("[data-testid=profile-photo-input]", { name: "me.png", mimeType: "image/png", buffer: Buffer.from(photo, "base64") });
  await pageA.waitForSelector(".profile-tile .avatar-photo img", { timeout: 15000 });
  check(true, "a chosen photo becomes the profile's avatar in the sidebar");
  await pageA.fill("[data-testid=card-status]", "Out hiking");
  await pageA.click("[data-testid=card-add-link]");
  await pageA.fill("[data-testid=card-link-url]", "javascript:alert(1)");
  await pageA.click("[data-testid=card-save]");
  await pageA.waitForSelector("[data-testid=card-link] .error", { timeout: 5000 });
  check(true, "a link with a refused scheme is named at the link and not saved");
  await pageA.fill("[data-testid=card-link-url]", "https://example.org/alice");
  await pageA.click("[data-testid=card-save]");
  await pageA.waitForSelector(".toast >> text=" + text("profile.card.saved"), { timeout: 10000 });
  await shot(pageA, "profile-card-light");
  await openEntry(pageA, "interface");
  await pageA.click(".skin-picker [data-value=azure]");
  await pageA.click(".theme-picker [data-value=dark]");
  // The chat text size and the video switch by the keyboard.
  await pageA.locator(".font-scale-picker").nth(1).locator("[data-value=lg]").focus();
  await pageA.keyboard.press("Space");
  await pageA.focus("[data-testid=video-autoplay-muted]");
  await pageA.keyboard.press("Space");
  check((await pageA.locator(".font-scale-picker").nth(1).locator("[data-value=lg]").getAttribute("aria-checked")) === "true" &&
    !(await pageA.isChecked("[data-testid=video-autoplay-muted]")), "the keyboard picks the chat text size and turns the video switch");
  // The desktop settings, which only the program's own window shows, over its commands.
  const desktop = await ipcCall(pageA, "get_desktop_integration_prefs", {});
  check(desktop.ok && desktop.value.closeToTray === true && desktop.value.autostart === false, "close to tray starts on and start at login off: " + JSON.stringify(desktop));
  check((await ipcCall(pageA, "set_close_to_tray_enabled", { enabled: false })).ok, "close to tray is switched off");
  check((await ipcCall(pageA, "set_autostart_enabled", { enabled: true })).ok, "start at login is switched on");
  // The About dialog's automatic update check, off.
  await openEntry(pageA, "about");
  await pageA.waitForSelector("[data-testid=about-autocheck]:not([disabled])", { timeout: 10000 });
  check(await pageA.isChecked("[data-testid=about-autocheck]"), "automatic update checks start on");
  await pageA.click("[data-testid=about-autocheck]");
  await waitFor(pageA, () => !document.querySelector("[data-testid=about-autocheck]").checked, null, "the update check switch off", 10000);
  await pageA.keyboard.press("Escape");
  await pageA.waitForSelector("[data-testid=about-dialog]", { state: "detached", timeout: 5000 });
  await openEntry(pageA, "notifications");
  await pageA.waitForSelector("[data-testid=notifications-enabled]", { timeout: 10000 });
  await pageA.click(".notification-cue-row[data-cue=message] input");
  await pageA.click(".preview-mode-option[data-value=sender]");
  const savedPrefs = await waitFor(pageA, () => document.querySelector(".preview-mode-option[data-value=sender]")?.getAttribute("aria-checked") === "true" &&
    !document.querySelector(".notification-cue-row[data-cue=message] input").checked, null, "the notification changes", 5000);
  check(savedPrefs, "the notification changes show");
  await viewShots(pageA, "dark");
  await pickSkin(pageA, "azure");
  await shot(pageA, "chat-skin-azure-dark");
  const darkAzure = await pageA.evaluate(chatLook);
  check(darkAzure.list === "rgb(15, 20, 25)" && darkAzure.inbound.color === "rgb(24, 37, 51)" && darkAzure.outbound.color === "rgb(43, 82, 120)",
    "azure in the dark theme takes its dark colours: " + JSON.stringify(darkAzure));
  // The language last, since the texts change with it.
  await openEntry(pageA, "interface");
  await pageA.selectOption("[data-testid=settings-interface] select", "de");
  await waitFor(pageA, () => document.documentElement.lang === "de", null, "the German page", 10000);

  // Restart A's program: a new address, so the page's own storage is empty; every change comes
  // back from the program after the unlock.
  a.child.kill("SIGTERM");
  check((await a.exited) === 0, "A's program stops");
  a = startProgram(join(work, "a"));
  await pageA.context().close();
  pageA = await openPage(browserA, await a.url, "A after the restart", pageOptions);
  current = pageA;
  // The installation may list more than one profile: the selector comes first then.
  await pageA.waitForSelector("#auth-password, .profile-selector-list", { timeout: 20000 });
  if (await pageA.$(".profile-selector-list")) {
    await pageA.click(".profile-selector-list >> text=Alice");
  }
  await pageA.waitForSelector("#auth-password", { timeout: 10000 });
  await pageA.fill("#auth-password", PASSWORD);
  await pageA.keyboard.press("Enter");
  await pageA.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
  const after = await waitFor(pageA, () => {
    const root = document.documentElement;
    const state = { skin: root.dataset.skin, theme: root.dataset.theme, chat: root.style.getPropertyValue("--chat-font-base"), lang: root.lang,
      name: document.querySelector(".sidebar-profile-name")?.textContent };
    return state.skin === "azure" ? state : null;
  }, null, "the restored appearance", 15000).catch(() => null);
  check(after && after.theme === "dark" && after.chat === "16px" && after.lang === "de" && after.name === "Alice W.",
    "skin, theme, chat text size, language and name survive the restart: " + JSON.stringify(after));
  await pageA.waitForSelector(".profile-tile .avatar-photo img", { timeout: 10000 });
  await pageA.click("[data-testid=profile-tile]");
  await pageA.waitForSelector("[data-testid=card-status]", { timeout: 10000 });
  check((await pageA.inputValue("[data-testid=card-status]")) === "Out hiking" &&
    (await pageA.inputValue("[data-testid=card-link-url]")) === "https://example.org/alice",
    "the photo and the card survive the restart");
  await openEntry(pageA, "interface");
  check(!(await pageA.isChecked("[data-testid=video-autoplay-muted]")), "the video sound setting survives the restart");
  const desktopAfter = await ipcCall(pageA, "get_desktop_integration_prefs", {});
  check(desktopAfter.ok && desktopAfter.value.closeToTray === false && desktopAfter.value.autostart === true,
    "close to tray off and start at login on survive the restart: " + JSON.stringify(desktopAfter));
  await shot(pageA, "interface-after-restart-de");
  await openEntry(pageA, "notifications");
  await pageA.waitForSelector("[data-testid=notifications-enabled]", { timeout: 10000 });
  check((await pageA.getAttribute(".preview-mode-option[data-value=sender]", "aria-checked")) === "true" &&
    !(await pageA.isChecked(".notification-cue-row[data-cue=message] input")), "the notification preview mode and message sound survive the restart");
  await shot(pageA, "notifications-after-restart-de");
  await openEntry(pageA, "about");
  await pageA.waitForSelector("[data-testid=about-autocheck]:not([disabled])", { timeout: 10000 });
  check(!(await pageA.isChecked("[data-testid=about-autocheck]")), "automatic update checks stay off after the restart");
  await pageA.keyboard.press("Escape");
  await pageA.waitForSelector("[data-testid=about-dialog]", { state: "detached", timeout: 5000 });
  // A narrow window shows the view alone with its back button, which returns to the chat list.
  await pageA.setViewportSize({ width: 420, height: 760 });
  await pageA.waitForSelector(".app-shell.phone-shell.mobile-list", { timeout: 5000 });
  await pageA.click("[data-testid=profile-tile]");
  await pageA.waitForSelector(".app-shell.mobile-main [data-testid=settings-profile] .mobile-back-btn", { timeout: 5000 });
  await shot(pageA, "profile-narrow-dark");
  const stacked = await pageA.evaluate(() => {
    const copy = document.querySelector("[data-testid=copy-invite]").getBoundingClientRect();
    const qr = document.querySelector("[data-testid=show-invite-qr]").getBoundingClientRect();
    return copy.bottom <= qr.top && Math.abs(copy.width - qr.width) < 1;
  });
  check(stacked, "on a narrow window the invite buttons stack full width in their own order");
  await pageA.click(".mobile-back-btn");
  await pageA.waitForSelector(".app-shell.mobile-list .chat-row-button", { timeout: 5000 });
  check(true, "on a narrow window the profile view has a back button to the chat list");
  // A right-to-left language mirrors the switches and the select's chevron.
  await pageA.setViewportSize({ width: 1180, height: 800 });
  await openEntry(pageA, "interface");
  await pageA.selectOption("[data-testid=settings-interface] select", "ar");
  await waitFor(pageA, () => document.documentElement.dir === "rtl", null, "the right-to-left page", 10000);
  await pageA.waitForSelector("[data-testid=video-autoplay-muted]", { timeout: 10000 });
  const mirrored = await pageA.evaluate(() => {
    const sw = document.querySelector("[data-testid=video-autoplay-muted]").getBoundingClientRect();
    const text = document.querySelector("[data-testid=video-autoplay-muted]").closest("label").querySelector("span").getBoundingClientRect();
    const select = getComputedStyle(document.querySelector("[data-testid=settings-interface] select"));
    return { switchAtStart: sw.right < text.left, chevron: [select.backgroundRepeat, select.backgroundPositionX, select.backgroundSize] };
  });
  check(mirrored.switchAtStart, "in a right-to-left language the switch stands at the start of its row");
  check(JSON.stringify(mirrored.chevron) === JSON.stringify(["no-repeat", "12px", "12px 8px"]),
    "the dark select draws one chevron at its left end: " + JSON.stringify(mirrored.chevron));
  await viewShot(pageA, "interface-rtl-dark");
} catch (error) {
  failures.push(String(error && error.stack ? error.stack : error));
  console.error(error);
  await current?.screenshot({ path: join(artefacts, "failure.png") }).catch(() => {});
} finally {
  await endRun(session);
}
if (failures.length > 0) {
  console.error(failures.length + " failure(s):\n" + failures.join("\n"));
  process.exit(1);
}
console.log("settings screens: every check passed");
