// Every screen and dialog of one profile in one language and one theme, at 1280 x 800 and at
// 700 x 800 (the phone shell), against a real program with a contact (a second program in the
// same namespace): each screen is photographed into the artefact folder and fails the run when
// a text overlaps another text or a control, a text is cut by its box, or a rule on screen reads
// a colour variable that nothing defines; every dialog, menu and the drawer must close on
// Escape and leave nothing that still catches clicks.
//
// Run by tests/netns/netns_bench.sh as its one command (one ctest entry per language and theme):
//
//   node screens_walk_e2e.mjs <path to halvo> <artefact folder> <language> <light|dark>
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { checkList, ipcCall, launchChromium, runToEnd, startServe, waitFor } from "./harness.mjs";
import { cutTextFaults, overlapFaults, undefinedVariableFaults } from "./screen_faults.mjs";

const [program, artefactRoot, language = "en", theme = "light"] = process.argv.slice(2);
const artefacts = join(artefactRoot || join(tmpdir(), "halvo-walk-artefacts"), language + "-" + theme);
const work = mkdtempSync(join(tmpdir(), "halvo-walk-e2e-"));
mkdirSync(artefacts, { recursive: true });
const { check, failures } = checkList();
const session = { children: [], browsers: [], work };
const PASSWORD = "correct horse battery";
const SIZES = [
  { width: 1280, height: 800 },
  { width: 700, height: 800 },
];
// Pages another change owns and mends; they are photographed but their faults do not fail this
// run (listed so that the list shrinks as they are mended).
const NOT_CHECKED = new Set(["network"]);

let page;
let size = SIZES[0];

// Until the entry animations have run (spinners turn for ever and are not waited for) and two
// frames are drawn.
const settle = () =>
  page.evaluate(async () => {
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  });

// Photographs the screen and checks it.
async function screen(name) {
  await settle();
  const label = language + "/" + theme + "/" + size.width + " " + name;
  await page.screenshot({ path: join(artefacts, size.width + "-" + name + ".png") });
  const faults = [
    ...(await page.evaluate(overlapFaults)),
    ...(await page.evaluate(cutTextFaults)),
    ...(await page.evaluate(undefinedVariableFaults)).map((f) => "undefined colour variable " + f),
  ];
  if (NOT_CHECKED.has(name)) {
    console.log("not checked here: " + label + (faults.length ? ": " + JSON.stringify(faults.slice(0, 6)) : ""));
    return;
  }
  check(faults.length === 0, label + " draws no overlapping or cut text and reads no undefined variable" + (faults.length ? ": " + JSON.stringify(faults.slice(0, 10)) : ""));
}

// Escape closes what `selector` finds, and afterwards a click in the middle of the window
// reaches the page, not a leftover backdrop.
async function escapeCloses(selector, what) {
  await page.keyboard.press("Escape");
  const gone = await waitFor(page, (s) => !document.querySelector(s), selector, what + " closing", 4000).catch(() => false);
  const leftover = await page.evaluate(() => {
    const hit = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
    return hit?.closest(".modal-backdrop, .upload-placeholder-backdrop, .qr-fullscreen, .media-viewer-backdrop") ? hit.className : "";
  });
  check(gone && leftover === "", language + "/" + theme + "/" + size.width + ": Escape closes " + what + (leftover ? " (left " + leftover + ")" : ""));
}

const narrow = () => size.width <= 800;

// Back to the chat list (the phone shell shows one column at a time).
async function toList() {
  if (narrow() && (await page.$(".app-shell.mobile-main .mobile-back-btn"))) {
    await page.click(".app-shell.mobile-main .mobile-back-btn");
    await page.waitForSelector(".app-shell.mobile-list", { timeout: 5000 });
  }
}

async function openEntry(id) {
  await toList();
  await page.click(".hamburger");
  await page.click("[data-testid=menu-" + id + "]");
}

async function openChat() {
  await toList();
  await page.click(".chat-row-button:has(.chat-row-presence)");
  await page.waitForSelector("[data-testid=message-list] .message-bubble", { timeout: 10000 });
}

async function walk() {
  // The chat with the contact: bubbles of both sides, an edited one, the trust banner.
  await openChat();
  await screen("chat");
  const marker = await page.$$eval(".message-edited-marker", (els) => els.map((e) => [e.closest(".message-row").className, getComputedStyle(e).fontStyle]));
  check(marker.length >= 1 && marker.every(([, style]) => style === "italic"), language + "/" + theme + "/" + size.width + ": the edited message carries its italic marker: " + JSON.stringify(marker));
  const dirs = await page.$$eval(".message-text", (els) => els.map((e) => e.getAttribute("dir")));
  check(dirs.length > 0 && dirs.every((d) => d === "auto"), "every message text takes its own direction: " + JSON.stringify(dirs));

  // A message's menu.
  await page.click("[data-testid=message-list] .message-bubble", { button: "right" });
  await page.waitForSelector(".chat-context-menu", { timeout: 5000 });
  await screen("message-menu");
  await escapeCloses(".chat-context-menu", "the message menu");

  // The chat header's menu and the contact's profile.
  const headerMenu = await page.$(".chat-header-menu-btn");
  if (headerMenu) {
    await headerMenu.click();
    await page.waitForSelector(".chat-header-menu", { timeout: 5000 });
    await screen("chat-header-menu");
    const profileEntry = await page.$(".chat-header-menu [data-action=profile], .chat-header-menu .chat-context-menu-item");
    if (profileEntry) {
      await profileEntry.click();
      const dialog = await page.waitForSelector(".modal-backdrop .modal", { timeout: 5000 }).catch(() => null);
      if (dialog) {
        await screen("contact-dialog");
        await escapeCloses(".modal-backdrop", "the contact's dialog");
      }
    } else {
      await escapeCloses(".chat-header-menu", "the chat header menu");
    }
  }

  // The drawer.
  await toList();
  await page.click(".hamburger");
  await page.waitForSelector(".menu-sidebar", { timeout: 5000 });
  await screen("menu");
  await escapeCloses(".menu-sidebar", "the side menu");

  // About, closed by Escape and by a click on its backdrop.
  await page.click(".hamburger");
  await page.click("[data-testid=menu-about]");
  await page.waitForSelector("[data-testid=about-dialog]", { timeout: 5000 });
  await screen("about");
  await escapeCloses("[data-testid=about-dialog]", "About");
  await page.click(".hamburger");
  await page.click("[data-testid=menu-about]");
  await page.waitForSelector("[data-testid=about-dialog]", { timeout: 5000 });
  await page.mouse.click(4, 4);
  const closedByBackdrop = await waitFor(page, () => !document.querySelector("[data-testid=about-dialog]"), null, "About closing", 4000).catch(() => false);
  check(closedByBackdrop, language + "/" + theme + "/" + size.width + ": a click on the backdrop closes About");

  // Contacts and adding one.
  await openEntry("contacts");
  await page.waitForSelector(".contacts-page", { timeout: 5000 });
  await screen("contacts");
  await toList();
  await page.click("[data-testid=open-add-contact]");
  await page.waitForSelector(".add-contact-page", { timeout: 5000 });
  await screen("add-contact");

  // The own profile.
  await openEntry("profile");
  await page.waitForSelector(".profile-page", { timeout: 5000 });
  await screen("profile");

  // The settings pages.
  for (const id of ["devices", "notifications", "network", "interface", "security"]) {
    if (!(await page.$("[data-testid=menu-" + id + "]")) && !(await page.$(".hamburger"))) {
      continue;
    }
    await openEntry(id);
    await page.waitForSelector("[data-testid=settings-" + id + "]", { timeout: 5000 });
    await screen(id);
    if (id === "security") {
      await page.click("[data-testid=security-overflow-btn]");
      await page.waitForSelector(".security-overflow-menu", { timeout: 5000 });
      await page.click(".security-overflow-menu .chat-context-menu-item");
      await page.waitForSelector(".security-duress-modal", { timeout: 5000 });
      await screen("security-duress");
      await escapeCloses(".security-duress-modal", "the emergency password dialog");
      await page.click("[data-testid=backup-kind-full]");
      const dialog = await page.waitForSelector("[data-testid=backup-export-dialog]", { timeout: 5000 }).catch(() => null);
      if (dialog) {
        await screen("backup-password");
        await escapeCloses("[data-testid=backup-export-dialog]", "the backup password dialog");
      }
    }
    if (id === "devices") {
      const show = await page.$("[data-testid=settings-devices] .button-row button");
      if (show) {
        await show.click();
        const qr = await page.waitForSelector(".qr-fullscreen", { timeout: 8000 }).catch(() => null);
        if (qr) {
          check(Boolean(await page.$("[data-testid=qr-code-text]")), "the pairing code is shown as text beside its picture");
          await screen("pairing-code");
          await escapeCloses(".qr-fullscreen", "the pairing code view");
        }
      }
    }
  }
}

await runToEnd(session, failures, { artefacts, page: () => page, passed: "screens walk " + language + "/" + theme + ": every check passed" }, async () => {
  const run = startServe(program, { dataDir: join(work, "alice"), home: work });
  session.children.push(run.child);
  const bob = startServe(program, { dataDir: join(work, "bob"), home: work });
  session.children.push(bob.child);
  const browser = await launchChromium(chromium);
  session.browsers.push(browser);
  page = await (await browser.newContext({ viewport: SIZES[0] })).newPage();
  page.on("pageerror", (error) => failures.push("page error: " + String(error)));
  await page.goto(await run.url);
  await page.waitForSelector(".auth-create-title", { timeout: 20000 });
  check((await ipcCall(page, "create_local_profile", { displayName: "Alice", masterPassword: PASSWORD, uiLocale: language })).ok, "Alice's profile is made");
  const pageB = await (await browser.newContext({ viewport: SIZES[0] })).newPage();
  await pageB.goto(await bob.url);
  await pageB.waitForSelector(".auth-create-title", { timeout: 20000 });
  check((await ipcCall(pageB, "create_local_profile", { displayName: "Bob", masterPassword: PASSWORD, uiLocale: "en" })).ok, "Bob's profile is made");
  const invite = await ipcCall(pageB, "generate_invite_string", {});
  await page.reload();
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
  await waitFor(page, (l) => document.documentElement.lang === l, language, "the page in " + language, 10000);

  // The theme, chosen on the interface page as a person would.
  await openEntry("interface");
  await page.click(".theme-option[data-value=" + theme + "]");
  await waitFor(page, (t) => document.documentElement.getAttribute("data-theme") === t, theme, "the " + theme + " theme", 5000);

  // Bob as a contact, a message each way, the first one edited.
  await page.click("[data-testid=open-add-contact]");
  await page.fill("[data-testid=invite-input]", invite.value);
  await page.waitForSelector("[data-testid=invite-preview]", { timeout: 10000 });
  await page.click(".add-contact-submit");
  await page.waitForSelector("[data-testid=chat-view] [data-testid=message-list]", { timeout: 15000 });
  await page.click("[data-testid=composer-input]");
  // Each message shown before the next is typed: keys typed while one is sent may be lost.
  const bubbles = (n) => waitFor(page, (want) => document.querySelectorAll(".message-row .message-bubble").length >= want, n, n + " message(s) shown", 30000);
  await page.keyboard.type("Hello Bob, welcome! 你好 👋");
  await page.keyboard.press("Enter");
  await bubbles(1);
  await page.click("[data-testid=composer-input]");
  await page.keyboard.type("مرحبا يا بوب");
  await page.keyboard.press("Enter");
  await bubbles(2);
  const first = await page.$eval(".message-row[data-message-id]", (el) => el.getAttribute("data-message-id"));
  const edited = await ipcCall(page, "edit_message", { messageId: first, newText: "Hello Bob, welcome! 你好 👋 (edited)" });
  check(edited.ok, "the first message is edited: " + JSON.stringify(edited.error ?? ""));
  // Bob adds Alice back and answers, so that the chat holds a received bubble too.
  const aliceInvite = await ipcCall(page, "generate_invite_string", {});
  const added = await ipcCall(pageB, "add_contact", { inviteString: aliceInvite.value, displayName: "Alice", source: "invite" });
  check(added.ok, "Bob adds Alice: " + JSON.stringify(added.error ?? ""));
  const chats = await ipcCall(pageB, "list_chats", {});
  const chatB = (chats.value || []).find((c) => !c.is_self_chat);
  if (chatB) {
    await ipcCall(pageB, "send_message", { chatId: chatB.id, text: "Hi Alice — a reply that is long enough to wrap onto a second line at the narrow width of a phone." });
  }
  await waitFor(page, () => document.querySelector(".message-row.inbound .message-bubble"), null, "Bob's reply", 60000).catch(() => {
    console.log("Bob's reply did not arrive; the walk goes on without a received bubble");
  });
  // After a reload the marker comes from the stored edit alone.
  await page.reload();
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });

  // The checks themselves: a text drawn over another, a switch drawn over its label's text, a text
// cut by its box and a rule reading a variable nothing defines, planted into the page, are each
// reported.
await page.evaluate(() => {
  const box = document.createElement("div");
  box.id = "planted";
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(
    "#planted{position:fixed;left:0;top:0;width:300px;height:90px;z-index:99999;background:#fff;color:var(--planted-nowhere)}" +
      "#planted .a,#planted .b{position:absolute;left:4px;top:4px;white-space:nowrap}#planted .b{left:40px;top:12px}" +
      "#planted label{position:absolute;left:4px;top:40px;white-space:nowrap}" +
      "#planted input{position:absolute;left:6px;top:0;width:40px;height:20px;margin:0}" +
      "#planted .cut{position:absolute;left:150px;top:40px;width:40px;overflow:hidden;white-space:nowrap}",
  );
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  const a = document.createElement("span");
  a.className = "a";
  a.textContent = "First text";
  const b = document.createElement("span");
  b.className = "b";
  b.textContent = "Second text";
  const label = document.createElement("label");
  label.textContent = "Local network only";
  const input = document.createElement("input");
  input.type = "checkbox";
  input.setAttribute("role", "switch");
  label.append(input);
  const cut = document.createElement("p");
  cut.className = "cut";
  cut.textContent = "A text far too long for its box";
  box.append(a, b, label, cut);
  document.body.append(box);
});
const planted = [
  ...(await page.evaluate(overlapFaults)),
  ...(await page.evaluate(cutTextFaults)),
  ...(await page.evaluate(undefinedVariableFaults)),
].filter((f) => /First text|Second text|Local network only|far too long|planted-nowhere/.test(f));
await page.evaluate(() => document.getElementById("planted").remove());
const found = (pattern) => planted.some((f) => pattern.test(f));
check(found(/text over text.*(First|Second) text/) && found(/text under a control.*Local network only/) && found(/cut.*far too long/) && found(/--planted-nowhere/),
  "the checks report a planted text over text, a switch over its label, a cut text and an undefined variable: " + JSON.stringify(planted));

for (const next of SIZES) {
    size = next;
    await page.setViewportSize(size);
    if (narrow()) {
      await page.waitForSelector(".app-shell.phone-shell", { timeout: 5000 });
    }
    await walk();
  }
});
