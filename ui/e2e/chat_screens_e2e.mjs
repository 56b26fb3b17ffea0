// Two real programs in two network namespaces, one headless chromium page each, driven only
// through the interface: A shows its invite (text and QR); B adds A by pasting it (and, in a
// second pass, reads the same invite from a QR image file); B's first message brings A the
// contact request, which A accepts; the message appears in A's chat and B's bubble goes from
// sent or delivered to read; a reply with a quote, an edit and a deletion show on both sides; a
// message for a chat that is not open raises A's unread badge, a system notification and the
// message sound (checked through the page's Notification and audio calls). Screenshots of each
// step go to the artefact folder.
//
// Run by tests/netns/netns_bench.sh as program 1 (namespace 1, where A and its chromium run),
// with `true` as program 2: B and its chromium are started in namespace 2 with ip netns exec.
//
//   node chat_screens_e2e.mjs <path to halvo> <artefact folder>
import { join } from "node:path";
import { chromium } from "playwright-core";
import {
  chromiumInNamespace,
  endRun,
  ipcCall,
  launchChromium,
  listeningPort,
  twoNamespaceRun,
  waitFor,
} from "./harness.mjs";

const session = twoNamespaceRun("chat_screens_e2e", "chat");
const { program, artefacts, names, text, work, check, failures, children, browsers,
  startProgram, shot, openPage, createProfile } = session;
const started = Date.now();

const callIpc = ipcCall;


const bubbleText = (page, selector) =>
  page.evaluate((s) => [...document.querySelectorAll(s)].map((n) => n.textContent), selector);

// The page's notification and sound calls are recorded; the window counts as not focused,
// as it would be behind another window, so that a notification is due.
const hooks = () => {
  const calls = { notifications: [], sounds: [] };
  Object.defineProperty(window, "__halvoCalls", { value: calls });
  class RecordingNotification {
    static permission = "granted";
    static requestPermission() {
      return Promise.resolve("granted");
    }
    constructor(title, options) {
      calls.notifications.push({ title, body: options?.body ?? "" });
    }
    close() {}
  }
  window.Notification = RecordingNotification;
  HTMLMediaElement.prototype.play = function play() {
    calls.sounds.push(this.src.slice(0, 22));
    return Promise.resolve();
  };
  document.hasFocus = () => false;
};

try {
  const a = startProgram(join(work, "a"));
  const b = startProgram(join(work, "b"), names[1]);
  const browserA = await launchChromium(chromium);
  browsers.push(browserA);
  const browserB = await launchChromium(chromium, chromiumInNamespace(work, names[1]));
  browsers.push(browserB);
  const watched = { initScript: hooks, failOn: /Content Security Policy/ };
  const pageA = await openPage(browserA, await a.url, "A", watched);
  const pageB = await openPage(browserB, await b.url, "B", watched);
  const alice = await createProfile(pageA, "Alice");
  await createProfile(pageB, "Bob");
  await shot(pageA, "01-a-main-empty");

  // A shows its invite as text and as a QR code.
  await pageA.click("[data-testid=open-add-contact]");
  const invite = await waitFor(pageA, () => document.querySelector("[data-testid=own-invite-text]")?.value || "", null, "A's invite");
  check(invite.startsWith("halvo:"), "A's invite is shown as text");
  check((await pageA.$("[data-testid=own-invite-qr] svg path")) !== null, "A's invite is shown as a QR code");
  await shot(pageA, "02-a-own-invite");
  const qrPng = join(work, "invite-qr.png");
  await (await pageA.$("[data-testid=own-invite-qr]")).screenshot({ path: qrPng });

  // B reads the invite from the QR image first: the field takes the decoded text.
  await pageB.click("[data-testid=open-add-contact]");
  // The scanner toggle: a camera and "Scan" while hidden, an up-chevron and "Cancel" while shown.
  const qrToggle = () => pageB.$eval(".add-contact-qr-toggle", (b) => [b.getAttribute("aria-expanded"), b.textContent.trim(), b.querySelectorAll("svg").length]);
  const toggleHidden = await qrToggle();
  await pageB.click(".add-contact-qr-toggle");
  const toggleShown = await qrToggle();
  check(JSON.stringify([toggleHidden, toggleShown]) === JSON.stringify([["false", text("addContact.toggleQrShow"), 1], ["true", text("addContact.toggleQrHide"), 1]]),
    "the scanner toggle shows its icon and text for each state: " + JSON.stringify([toggleHidden, toggleShown]));
  await pageB.click("[data-testid=qr-tab-image]");
  await pageB.setInputFiles("[data-testid=qr-file-input]", qrPng);
  await waitFor(pageB, () => document.querySelector("[data-testid=invite-input]")?.value || "", null, "the decoded invite");
  check((await pageB.inputValue("[data-testid=invite-input]")) === invite, "B reads A's invite from the QR image file");
  await shot(pageB, "03-b-invite-from-qr");

  // Then pastes it (the pasted form is what is sent), sees A's Profile ID and adds A.
  await pageB.fill("[data-testid=invite-input]", "");
  await pageB.fill("[data-testid=invite-input]", invite);
  await pageB.waitForSelector("[data-testid=invite-preview]", { timeout: 10000 });
  check((await pageB.textContent("[data-testid=invite-preview]")).includes(alice.fingerprint), "B's preview shows A's Profile ID");
  await pageB.click(".add-contact-submit");
  await pageB.waitForSelector("[data-testid=chat-view]", { timeout: 15000 });
  await waitFor(pageB, () => document.querySelector(".chat-header-name")?.textContent === "Alice", null, "the chat's name", 10000);
  check(true, "adding A opens B's chat with Alice");
  await pageB.waitForSelector("[data-testid=trust-banner]", { timeout: 10000 });
  check((await pageB.$("[data-testid=trust-banner]")) !== null, "B's chat shows the trust banner for an unverified contact");
  // Nothing was sent yet: the banner says the request goes with the first message, and the call
  // button says what makes a call possible rather than that one failed.
  const bannerHelp = await pageB.textContent("[data-testid=trust-banner] .trust-banner-help");
  check(bannerHelp === text("chat.requestGoesWithFirstMessage"), "before B's first message the banner says the request goes with it: " + bannerHelp);
  const callTitle = await pageB.getAttribute(".chat-header-call-btn", "title");
  check(callTitle === text("calls.eligibility.unverified"), "the call button of an unverified contact says to verify: " + callTitle);
  await shot(pageB, "04-b-chat-with-a");

  // The invite carries no route yet: B's node dials A's node at its TEST-NET address.
  let port = null;
  for (let i = 0; i < 50 && port === null; i++) {
    port = listeningPort(a.child.pid);
    if (port === null) {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  const dial = await callIpc(pageB, "connect_peer", { multiaddr: "/ip4/" + process.env.NETNS_ADDR + "/tcp/" + port + "/p2p/" + alice.peer_id });
  check(dial.ok, "B's node connects to A's (" + JSON.stringify(dial.ok ? "" : dial.error) + ")");

  // B types the first message; its status is sampled until it is read.
  await pageB.click("[data-testid=composer-input]");
  await pageB.keyboard.type("hello Alice, see https://example.org and javascript:alert(1)");
  await pageB.keyboard.press("Enter");
  const seen = [];
  const sample = async () => {
    const s = await pageB.evaluate(() => document.querySelector(".message-row.outbound .msg-status-row")?.dataset.status ?? "");
    if (s && seen[seen.length - 1] !== s) {
      seen.push(s);
    }
    return s;
  };
  const sampler = setInterval(() => void sample().catch(() => {}), 50);
  await pageB.waitForSelector(".message-row.outbound .message-text", { timeout: 10000 });
  check((await pageB.$$eval(".message-row.outbound .message-text a", (n) => n.map((x) => x.getAttribute("href")))).join() === "https://example.org/",
    "only the https address of the text is a link");
  await waitFor(pageB, () => ["sent", "delivered"].includes(document.querySelector(".message-row.outbound .msg-status-row")?.dataset.status), null, "B's bubble sent or delivered", 40000);
  await shot(pageB, "05-b-message-sent");

  // A gets the request with the message, accepts it from the contacts page.
  await pageA.waitForSelector("[data-testid=sidebar-requests]", { timeout: 40000 });
  await shot(pageA, "06-a-request");
  await pageA.click(".hamburger");
  await pageA.waitForSelector(".menu-sidebar [data-testid=contact-requests] .request-card", { timeout: 10000 });
  check(true, "the menu drawer lists the request");
  await shot(pageA, "06b-a-menu-drawer");
  await pageA.click("[data-testid=menu-contacts]");
  await pageA.waitForSelector("[data-testid=contact-requests] .request-card", { timeout: 10000 });
  check((await pageA.$("[data-testid=contact-requests] h3 svg")) !== null, "the request list's heading has its shield icon");
  await shot(pageA, "07-a-contacts-request");
  await pageA.click("[data-testid=contact-requests] .request-actions .primary");
  await pageA.waitForSelector("[data-testid=contact-requests]", { state: "detached", timeout: 15000 });
  check(true, "A accepts B's request");
  await waitFor(pageB, () => document.querySelector(".message-row.outbound .msg-status-row")?.dataset.status === "delivered", null, "B's bubble delivered", 30000);

  // A opens the chat: the message is there, and B's bubble turns to read.
  await pageA.click(".chat-row-button");
  await pageA.waitForSelector("[data-testid=chat-view] .message-row.inbound", { timeout: 15000 });
  const inbound = await bubbleText(pageA, ".message-row.inbound .message-text");
  check(inbound.length === 1 && inbound[0].startsWith("hello Alice"), "B's message appears in A's open chat");
  check(await pageA.evaluate(() => document.activeElement?.matches("[data-testid=composer-input]") ?? false),
    "the opened chat has the caret in its composer");
  await shot(pageA, "08-a-chat-open");
  // The contact's profile from the header menu: Escape closes it, and its backdrop is gone.
  await pageA.click(".chat-header-menu-btn");
  await pageA.click(".chat-header-menu [data-action=profile]");
  await pageA.waitForSelector(".contact-profile-dialog", { timeout: 5000 });
  await pageA.keyboard.press("Escape");
  await pageA.waitForSelector(".modal-backdrop", { state: "detached", timeout: 5000 });
  check(true, "Escape closes the contact's profile and its backdrop");
  await waitFor(pageB, () => document.querySelector(".message-row.outbound .msg-status-row")?.dataset.status === "read", null, "B's bubble read", 30000);
  clearInterval(sampler);
  await sample();
  const order = ["spinner", "sent", "delivered", "read"];
  const ranks = seen.map((s) => order.indexOf(s));
  check(seen.includes("delivered") && seen[seen.length - 1] === "read" && ranks.every((r, i) => r >= 0 && (i === 0 || r > ranks[i - 1])),
    "B's bubble went forward to delivered, then read: " + seen.join(" > "));
  const readMark = await pageB.$eval(".message-row.outbound .msg-status-read", (n) => getComputedStyle(n).backgroundColor);
  check(readMark !== "rgba(0, 0, 0, 0)", "B's read tick sits in a filled badge: " + readMark);
  await shot(pageB, "09-b-read");

  // B edits its message; both sides show the new text and the edited marker.
  await pageB.click(".message-row.outbound .message-bubble", { button: "right" });
  await pageB.click(".chat-context-menu >> text=" + text("messageMenu.edit"));
  await pageB.fill(".message-edit-textarea", "hello Alice (edited)");
  await pageB.click(".upload-placeholder .primary");
  await pageB.waitForSelector(".message-row.outbound .message-edited-marker", { timeout: 10000 });
  await waitFor(pageA, () => [...document.querySelectorAll(".message-row.inbound .message-text")].some((n) => n.textContent === "hello Alice (edited)"), null, "the edit on A's side", 30000);
  check(true, "B's edit shows on both sides");
  await shot(pageA, "12-a-edited");

  // A replies quoting B's message.
  await pageA.click(".message-row.inbound .message-bubble", { button: "right" });
  await pageA.click(".chat-context-menu >> text=" + text("messageMenu.quote"));
  await pageA.waitForSelector(".composer-quote-chip", { timeout: 5000 });
  await shot(pageA, "10-a-quote-chip");
  await pageA.click("[data-testid=composer-input]");
  await pageA.keyboard.type("hi Bob");
  await pageA.keyboard.press("Enter");
  await pageB.waitForSelector(".message-row.inbound .message-quote-block", { timeout: 30000 });
  check((await pageB.textContent(".message-row.inbound .message-quote-text")).startsWith("hello Alice") &&
    (await pageB.textContent(".message-row.inbound .message-text")) === "hi Bob", "A's reply shows on B's side with the quote");
  check((await pageA.$(".message-row.outbound .message-quote-block")) !== null, "A's reply shows its quote on A's side");
  await shot(pageB, "11-b-reply-with-quote");

  // After the reply B's message can no longer be edited: the Edit item says why.
  await pageB.click(".message-row.outbound .message-bubble", { button: "right" });
  const editItem = await pageB.waitForSelector(".chat-context-menu >> text=" + text("messageMenu.edit"));
  check((await editItem.isDisabled()) && (await editItem.getAttribute("title")) === text("messageMenu.editLockedHint"),
    "after A's reply, B's Edit item is locked with its hint");
  await pageB.keyboard.press("Escape");

  // A touch held on the bubble opens the same menu at the press point; one that moves does not.
  // The same holds for chat rows and contact rows below. Returns the menu and where the press was.
  const touchHold = async (page, selector, moveBy) => {
    const box = await page.locator(selector).first().boundingBox();
    const at = { clientX: box.x + 10, clientY: box.y + 10, pointerType: "touch", bubbles: true };
    await page.dispatchEvent(selector, "pointerdown", at);
    if (moveBy) {
      await page.dispatchEvent(selector, "pointermove", { ...at, clientX: at.clientX + moveBy });
    }
    await page.waitForTimeout(800);
    await page.dispatchEvent(selector, "pointerup", at);
    const menu = await page.$(".chat-context-menu");
    const menuBox = menu && (await menu.boundingBox());
    return { menu, atPress: !!menuBox && Math.abs(menuBox.x - at.clientX) < 1 && Math.abs(menuBox.y - at.clientY) < 1 };
  };
  const touch = async (moveBy) => (await touchHold(pageB, ".message-row.outbound .message-bubble", moveBy)).menu;
  check((await touch(20)) === null, "a touch that moves 20 px opens no message menu");
  check((await touch(0)) !== null && (await pageB.$(".chat-context-menu >> text=" + text("messageMenu.delete"))) !== null,
    "a touch held on B's message opens its menu");
  await shot(pageB, "13a-b-long-press-menu");
  await pageB.keyboard.press("Escape");

  // The composer's own menu: Paste with its icon, Copy and Cut, Clear.
  await pageB.fill("[data-testid=composer-input]", "draft");
  await pageB.click("[data-testid=composer-input]", { button: "right" });
  await pageB.waitForSelector(".input-context-menu", { timeout: 5000 });
  check((await pageB.$$(".input-context-menu [role=menuitem] svg")).length === 2, "the composer's menu draws Paste and Clear with icons");
  await shot(pageB, "13b-b-composer-menu");
  await pageB.keyboard.press("Escape");
  await pageB.fill("[data-testid=composer-input]", "");

  // B deletes it; both sides show the tombstone.
  await pageB.click(".message-row.outbound .message-bubble", { button: "right" });
  await pageB.click(".chat-context-menu >> text=" + text("messageMenu.delete"));
  await pageB.click(".upload-placeholder .primary.danger");
  await pageB.waitForSelector(".message-row.outbound .message-tombstone", { timeout: 10000 });
  await pageA.waitForSelector(".message-row.inbound .message-tombstone", { timeout: 30000 });
  check((await pageA.textContent(".message-row.inbound .message-tombstone")) === text("messageMenu.deletedPlaceholder"), "B's deletion shows on both sides");
  await shot(pageA, "13-a-deleted");
  await shot(pageB, "14-b-deleted");

  // A touch held on B's chat row opens the chat menu at the press point; one that moves does not.
  check((await touchHold(pageB, ".chat-row-button", 20)).menu === null, "a touch that moves 20 px opens no chat menu");
  const heldRow = await touchHold(pageB, ".chat-row-button", 0);
  check(heldRow.menu !== null && heldRow.atPress && (await pageB.$(".chat-context-menu >> text=" + text("chatMenu.pin"))) !== null,
    "a touch held on B's chat row opens the chat menu at the press point");
  await shot(pageB, "14a-b-chat-row-long-press");
  await pageB.keyboard.press("Escape");
  // The same hold through chromium's own touch input, as a touch screen gives it: when the finger
  // lifts, chromium sends that touch's mouse events to the row, and the menu stays open.
  const cdp = await pageB.context().newCDPSession(pageB);
  const rowBox = await pageB.locator(".chat-row-button").first().boundingBox();
  const finger = { x: rowBox.x + 10, y: rowBox.y + 10 };
  await pageB.evaluate(() => {
    window.__afterLift = [];
    for (const type of ["pointerdown", "mousedown", "click"]) {
      document.addEventListener(type, () => window.__afterLift.push(type), true);
    }
  });
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [finger] });
  await pageB.waitForTimeout(800);
  const openWhileHeld = (await pageB.$(".chat-list-menu")) !== null;
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  await pageB.waitForTimeout(300);
  const seenEvents = await pageB.evaluate(() => window.__afterLift.join(" "));
  console.log("events of a real touch held on a chat row: " + seenEvents);
  check(openWhileHeld && (await pageB.$(".chat-list-menu")) !== null,
    "a touch held on B's chat row through chromium's touch input leaves the menu open after the lift");
  await cdp.detach();
  await pageB.keyboard.press("Escape");

  // B pins the chat and renames it (which renames the contact) from the chat menu.
  await pageB.click(".chat-row-button", { button: "right" });
  await pageB.click(".chat-context-menu >> text=" + text("chatMenu.pin"));
  await pageB.waitForSelector(".chat-row-button .chat-row-pin", { timeout: 10000 });
  await pageB.click(".chat-row-button", { button: "right" });
  await pageB.click(".chat-context-menu >> text=" + text("chatMenu.rename"));
  check((await pageB.inputValue(".modal input")) === "Alice", "the rename dialog starts with the contact's name");
  await pageB.fill(".modal input", "  Alice W.  ");
  await pageB.keyboard.press("Enter");
  await waitFor(pageB, () => document.querySelector(".chat-header-name")?.textContent === "Alice W.", null, "the renamed chat", 10000);
  check((await pageB.textContent(".chat-row-title-text")) === "Alice W.", "B's pinned chat shows the new name in the list and the header");
  await shot(pageB, "15-b-pinned-renamed");

  // With A on the contacts page, B's next message raises the badge, the notification and the sound.
  const before = await pageA.evaluate(() => ({ n: window.__halvoCalls.notifications.length, s: window.__halvoCalls.sounds.length }));
  await pageA.click(".hamburger");
  await pageA.click("[data-testid=menu-contacts]");
  await pageA.waitForSelector("[data-testid=contacts-page]");
  await pageB.click("[data-testid=composer-input]");
  await pageB.keyboard.type("are you there? ");
  await pageB.click(".emoji-toggle-btn");
  await pageB.click(".emoji-picker-item[aria-label='👍']");
  check((await pageB.$(".emoji-picker-popover")) !== null && (await pageB.inputValue("[data-testid=composer-input]")) === "are you there? 👍",
    "the emoji lands at the caret and the picker stays open");
  await pageB.keyboard.press("Enter");
  await waitFor(pageB, () => [...document.querySelectorAll(".message-row.outbound .message-text")].some((n) => n.textContent === "are you there? 👍"), null, "B's emoji message");
  await pageA.waitForSelector(".chat-row-button .unread-badge", { timeout: 30000 });
  check((await pageA.textContent(".chat-row-button .unread-badge")) === "1", "A's chat row shows one unread message");
  const after = await waitFor(pageA, (n) => {
    const c = window.__halvoCalls;
    return c.notifications.length > n.n && c.sounds.length > n.s ? c : null;
  }, before, "the notification and sound calls", 10000);
  const note = after.notifications[after.notifications.length - 1];
  check(note.title === "Halvo" && note.body === text("notifications.newMessage"), "A's page shows a private system notification: " + JSON.stringify(note));
  check(after.sounds[after.sounds.length - 1].startsWith("data:audio/wav"), "A's page plays the message sound");
  await shot(pageA, "16-a-unread-badge");

  // On the contacts page a touch held on B's row opens the contact menu at the press point; one
  // that moves does not, and the own row has no menu.
  check((await touchHold(pageA, ".contact-row:has(.contact-row-overflow) .contact-row-body", 20)).menu === null,
    "a touch that moves 20 px opens no contact menu");
  const heldContact = await touchHold(pageA, ".contact-row:has(.contact-row-overflow) .contact-row-body", 0);
  check(heldContact.menu !== null && heldContact.atPress && (await pageA.$(".chat-context-menu >> text=" + text("contactMenu.rename"))) !== null,
    "a touch held on B's contact row opens the contact menu at the press point");
  await shot(pageA, "16a-a-contact-row-long-press");
  await pageA.keyboard.press("Escape");
  if (await pageA.$(".contact-row:not(:has(.contact-row-overflow)) .contact-row-body")) {
    check((await touchHold(pageA, ".contact-row:not(:has(.contact-row-overflow)) .contact-row-body", 0)).menu === null,
      "a touch held on the own row opens no menu");
  }

  // A renames B in place on the contacts page.
  await pageA.click(".contact-row-overflow");
  await pageA.click(".chat-context-menu >> text=" + text("contactMenu.rename"));
  await pageA.fill(".contact-row-rename-input", " Bobby ");
  await pageA.keyboard.press("Enter");
  await waitFor(pageA, () => document.querySelector(".contact-row-title")?.textContent === "Bobby", null, "the renamed contact", 10000);
  check((await pageA.textContent(".chat-row-title-text")) === "Bobby", "A's rename shows in the contacts page and the chat list");
  // A narrow window shows the list or the chat, with a back arrow in the chat.
  await pageA.setViewportSize({ width: 420, height: 760 });
  await pageA.waitForSelector(".app-shell.phone-shell.mobile-list", { timeout: 5000 });
  await pageA.click(".chat-row-button");
  await pageA.waitForSelector(".app-shell.mobile-main [data-testid=chat-view] .mobile-back-btn", { timeout: 10000 });
  await shot(pageA, "17-a-narrow-chat");
  await pageA.click(".mobile-back-btn");
  await pageA.waitForSelector(".app-shell.mobile-list .chat-row-button", { timeout: 5000 });
  check((await pageA.$(".chat-row-button .unread-badge")) === null, "opening the chat on a narrow window marks it read");
  // B's header menu: the contact's profile with the file kinds it accepts, then the statistics.
  await pageB.click(".chat-header-menu-btn");
  await pageB.waitForSelector(".chat-header-menu .chat-context-menu-item", { timeout: 5000 });
  await waitFor(pageB, () => document.getAnimations().every((a) => a.playState !== "running"), null, "the header menu's entrance", 5000);
  const headerMenu = await pageB.evaluate(() => {
    const menu = document.querySelector(".chat-header-menu").getBoundingClientRect();
    const button = document.querySelector(".chat-header-menu-btn").getBoundingClientRect();
    const entries = [...document.querySelectorAll(".chat-header-menu .chat-context-menu-item")].map((item) => {
      const icon = item.querySelector("svg")?.getBoundingClientRect();
      const label = item.querySelector("span")?.getBoundingClientRect();
      return { icon: icon ? [icon.width, icon.height] : null, gap: icon && label ? Math.round(label.left - icon.right) : null };
    });
    return { endGap: Math.round(menu.right - button.right), top: Math.round(menu.top - button.bottom), entries };
  });
  check(headerMenu.entries.length >= 4 && headerMenu.entries.every((e) => e.icon && e.icon[0] === 15 && e.icon[1] === 15 && e.gap === 10),
    "every header menu entry has a 15 px icon 10 px before its text: " + JSON.stringify(headerMenu.entries));
  check(headerMenu.endGap === 0 && headerMenu.top === 6, "the header menu ends under its button, 6 px below it: " + JSON.stringify(headerMenu));
  await shot(pageB, "16z-b-header-menu");
  // Its own button closes the open menu (and it stays closed), and opens it again.
  await pageB.click(".chat-header-menu-btn");
  await pageB.waitForSelector(".chat-header-menu", { state: "detached", timeout: 5000 });
  const afterSecondPress = await pageB.evaluate(async () => {
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    return { menu: !!document.querySelector(".chat-header-menu"), expanded: document.querySelector(".chat-header-menu-btn").getAttribute("aria-expanded") };
  });
  check(!afterSecondPress.menu && afterSecondPress.expanded === "false", "the menu button closes its open menu: " + JSON.stringify(afterSecondPress));
  await pageB.click(".chat-header-menu-btn");
  await pageB.waitForSelector(".chat-header-menu [data-action=profile]", { timeout: 5000 });
  await pageB.click(".chat-header-menu [data-action=profile]");
  await pageB.waitForSelector(".contact-profile-dialog .contact-attachment-kinds input:not([disabled])", { timeout: 10000 });
  check((await pageB.textContent("#contact-profile-title")) === (await pageB.textContent(".chat-header-name")),
    "the profile dialog shows the chat's contact");
  await pageB.click(".contact-profile-dialog input[data-kind=video]");
  await waitFor(pageB, () => document.querySelector(".contact-profile-dialog input[data-kind=video]:not([disabled])"), null, "the kinds saved", 10000);
  const aliceOnB = (await ipcCall(pageB, "list_contacts", {})).value.find((c) => !c.is_self);
  const deniedNow = await ipcCall(pageB, "get_contact_attachment_denied_kinds", { contactId: aliceOnB.local_id });
  check(deniedNow.ok && JSON.stringify(deniedNow.value) === JSON.stringify(["video"]), "unchecking videos stores them as declined: " + JSON.stringify(deniedNow.value));
  await shot(pageB, "17a-b-contact-profile");
  await pageB.click(".contact-profile-dialog .modal-close");
  await pageB.click(".chat-header-menu-btn");
  await pageB.click(".chat-header-menu [data-action=stats]");
  await pageB.waitForSelector(".chat-stats-dialog .chat-stats-summary", { timeout: 10000 });
  check(/\d/.test(await pageB.textContent(".chat-stats-summary")), "the statistics dialog shows the chat's counts");
  await shot(pageB, "17b-b-chat-statistics");
  await pageB.click(".chat-stats-dialog .modal-close");

  // B has no other device of its own: the restore offers to ask the contact instead.
  await pageB.click(".chat-header-menu-btn");
  await pageB.click(".chat-header-menu [data-action=restore]");
  await pageB.waitForSelector(".chat-restore-ask", { timeout: 10000 });
  check((await pageB.textContent(".chat-restore-ask h3")) === text("chat.restoreAskContactTitle"), "a restore with no paired device offers to ask the contact");
  // The screenshot after the dialog's entrance animation.
  await waitFor(pageB, () => document.getAnimations().every((a) => a.playState !== "running"), null, "the restore prompt's entrance", 5000);
  await shot(pageB, "17c-b-restore-ask-contact");
  await pageB.click(".chat-restore-ask button:not(.primary)");
  await pageB.waitForSelector(".chat-restore-ask", { state: "detached", timeout: 5000 });

  // B clears the chat on its own device; A keeps its messages.
  await pageB.click(".chat-header-menu-btn");
  await pageB.click(".chat-header-menu >> text=" + text("chatHeaderMenu.clear"));
  await pageB.click(".chat-clear-dialog .primary.danger");
  await pageB.waitForSelector(".chat-clear-dialog", { state: "detached", timeout: 10000 });
  await waitFor(pageB, () => document.querySelectorAll("[data-testid=message-list] .message-row").length === 0, null, "B's empty chat", 10000);
  await pageA.reload();
  await pageA.waitForSelector(".chat-row-button", { timeout: 15000 });
  check((await pageA.textContent(".chat-row-subtitle")) === "are you there? 👍", "clearing on B leaves A's chat as it was");
  await shot(pageB, "18-b-cleared");

  // B asks A for the history it cleared; A's user allows it, and B's chat fills again from A's
  // copy. The restore needs both to hold the other as verified.
  for (const page of [pageA, pageB]) {
    const contact = (await ipcCall(page, "list_contacts", {})).value.find((c) => !c.is_self);
    check((await ipcCall(page, "verify_contact", { contactId: contact.local_id })).ok, "the contact is verified for the restore");
  }
  await pageB.click(".chat-header-menu-btn");
  await pageB.click(".chat-header-menu [data-action=restore]");
  await pageB.waitForSelector(".chat-restore-ask", { timeout: 10000 });
  await pageB.click(".chat-restore-ask button.primary");
  await pageA.waitForSelector("[aria-labelledby=restore-consent-title]", { timeout: 20000 });
  await waitFor(pageA, () => document.getAnimations().every((a) => a.playState !== "running"), null, "the consent prompt's entrance", 5000);
  await shot(pageA, "19a-a-restore-consent");
  await pageA.click("[aria-labelledby=restore-consent-title] button.primary");
  await waitFor(pageB, () => {
    const texts = [...document.querySelectorAll("[data-testid=message-list] .message-text")].map((n) => n.textContent);
    return texts.includes("are you there? 👍") && texts.includes("hi Bob");
  }, null, "B's chat restored from A", 30000);
  check((await pageB.$(".chat-restore-ask")) === null, "the restore ends without another prompt");
  // The chat list's row follows the restore's "inbox-changed" (which names no message) with
  // the restored newest message, as A's row shows it.
  await waitFor(pageB, () => document.querySelector(".chat-row-button.selected .chat-row-subtitle")?.textContent === "are you there? 👍", null,
    "B's chat row showing the restored newest message", 10000);
  await shot(pageB, "19b-b-restored-from-contact");
  console.log("the run took " + ((Date.now() - started) / 1000).toFixed(1) + " s");
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  await endRun(session);
}
console.log("screenshots in " + artefacts);
process.exit(failures.length === 0 ? 0 : 1);
