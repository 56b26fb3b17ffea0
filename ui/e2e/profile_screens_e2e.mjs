// Browser end-to-end check of the profile screens on the loopback back end, with a fresh data
// folder: onboarding, creating a profile by keyboard alone, the main layout, locking, a reload
// that shows the unlock screen, a wrong password, the appearance the boot script applies on
// the next load before the entry script runs, and what the page shows when the program goes
// away. Screenshots of every screen in both themes go to the artefact folder.
//
//   node profile_screens_e2e.mjs <path to halvo> <artefact folder>
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { launchChromium, startServe } from "./harness.mjs";

const program = process.argv[2];
const artefacts = process.argv[3] || join(tmpdir(), "halvo-ui-artefacts");
const here = dirname(fileURLToPath(import.meta.url));
const english = JSON.parse(readFileSync(join(here, "..", "src", "i18n", "en.json"), "utf8"));
const work = mkdtempSync(join(tmpdir(), "halvo-profile-e2e-"));
mkdirSync(artefacts, { recursive: true });
const failures = [];
const children = [];

function text(key, vars = {}) {
  let node = english;
  for (const part of key.split(".")) {
    node = node[part];
  }
  return node.replace(/\{\{(\w+)\}\}/g, (_, name) => String(vars[name]));
}

function check(condition, what) {
  if (!condition) {
    failures.push(what);
    console.error("FAIL: " + what);
  } else {
    console.log("ok: " + what);
  }
}

function startProgram(dataDir) {
  const run = startServe(program, { dataDir, home: work });
  children.push(run.child);
  return run;
}

async function stopProgram(run) {
  run.child.kill("SIGTERM");
  return run.exited;
}

async function shot(page, name) {
  await page.screenshot({ path: join(artefacts, name + ".png") });
}

// Waits until the element's text is `want` (polled from here: the page's policy forbids the
// evaluated predicates of waitForFunction).
async function waitText(page, selector, want, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const got = await page.textContent(selector).catch(() => null);
    if (got === want) {
      return;
    }
    if (Date.now() > end) {
      throw new Error(selector + " shows " + JSON.stringify(got) + ", not " + JSON.stringify(want));
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Presses Tab until the element matching `selector` has the focus; false after 12 presses.
async function tabTo(page, selector) {
  for (let i = 0; i < 12; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) {
      return true;
    }
    await page.keyboard.press("Tab");
  }
  return false;
}

// One command over a second IPC connection of the page's origin; gives the reply.
async function callIpc(page, cmd, args) {
  return page.evaluate(([c, a]) => new Promise((resolve, reject) => {
    const socket = new WebSocket("ws://" + location.host + "/ipc" + location.search);
    socket.onopen = () => socket.send(JSON.stringify({ id: 1, cmd: c, args: a }));
    socket.onmessage = (message) => {
      socket.close();
      resolve(JSON.parse(message.data));
    };
    socket.onerror = () => reject(new Error("socket failed"));
  }), [cmd, args]);
}

// Lock is an entry of the menu drawer, which the sidebar's menu button opens.
async function lockFromMenu(page) {
  await page.click(".hamburger");
  await page.click(".menu-drawer [data-action=lock]");
}

// Sets the appearance the way the interface does: in local storage and in the backend.
async function setAppearance(page, prefs) {
  await page.evaluate((p) => {
    localStorage.setItem("halvo.ui_theme", p.theme);
    localStorage.setItem("halvo.ui_font_scale", p.ui_font_scale);
    localStorage.setItem("halvo.chat_font_scale", p.chat_font_scale);
    localStorage.setItem("halvo.ui_skin", p.skin);
  }, prefs);
  await callIpc(page, "set_ui_prefs", { prefs });
}

let browser;
try {
  browser = await launchChromium(chromium);
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  page.on("console", (message) => {
    if (/Content Security Policy/.test(message.text())) {
      pageErrors.push(message.text());
    }
  });

  const dataDir = join(work, "data");
  let run = startProgram(dataDir);
  await page.goto(await run.url);

  // Onboarding: a fresh data folder shows the create form.
  await page.waitForSelector(".auth-create-title", { timeout: 15000 });
  check((await page.textContent(".auth-create-title")) === text("auth.createProfileTitle"),
    "a fresh data folder shows the create form");
  check((await page.textContent(".auth-version")) === text("auth.versionFooter", { version: "1.26.60" }),
    "the version footer names the program's version");
  await shot(page, "onboarding-light");

  // Arabic turns the page right to left; English turns it back.
  await page.selectOption("#ui-language", "ar");
  await page.waitForSelector("html[dir=rtl]", { timeout: 10000 });
  check(await page.getAttribute("html", "lang") === "ar", "choosing Arabic sets lang and dir rtl");
  await page.selectOption("#ui-language", "en");
  await page.waitForSelector("html[dir=ltr]", { timeout: 10000 });

  // The input menu of a password field offers only Paste and Clear.
  await page.click("#auth-password", { button: "right" });
  const items = await page.$$eval(".chat-context-menu [role=menuitem]", (nodes) => nodes.map((n) => n.textContent));
  check(JSON.stringify(items) === JSON.stringify([text("common.paste"), text("common.clear")]),
    "the password field's menu offers Paste and Clear: " + JSON.stringify(items));
  await page.keyboard.press("Escape");
  await page.waitForSelector(".chat-context-menu", { state: "detached", timeout: 5000 });
  await page.evaluate(() => document.activeElement && document.activeElement.blur());

  // Keyboard alone: Tab to the name, type, Tab to the password and its confirmation, type,
  // Enter.
  await page.keyboard.press("Tab");
  check(await tabTo(page, "#auth-display-name"), "Tab reaches the display name");
  await page.keyboard.type("  Alice  ");
  check(await tabTo(page, "#auth-password"), "Tab reaches the password");
  await page.keyboard.type("correct horse");
  check(await tabTo(page, "#auth-password-confirm"), "Tab reaches the password's confirmation");
  await page.keyboard.type("correct horse");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 60000 });
  check((await page.textContent(".sidebar-profile-name")) === "Alice",
    "the main layout shows the trimmed name");
  await shot(page, "main-light");

  // Lock, then reload: the unlock screen greets the profile.
  await lockFromMenu(page);
  await page.waitForSelector(".auth-login-error", { timeout: 15000 });
  await page.reload();
  await page.waitForSelector(".auth-welcome-title", { timeout: 15000 });
  check((await page.textContent(".auth-welcome-title")) === text("auth.welcomeBack", { username: "Alice" }),
    "a reload after locking shows the unlock screen");
  await shot(page, "unlock-light");

  // A wrong password shows the catalogue's text and keeps the field; typing clears it.
  await page.fill("#auth-password", "wrong horse");
  await page.keyboard.press("Enter");
  await waitText(page, ".auth-login-error", text("auth.wrongPassword"));
  check((await page.inputValue("#auth-password")) === "wrong horse", "the password field keeps its text");
  await shot(page, "wrong-password-light");
  await page.keyboard.press("Backspace");
  check((await page.textContent(".auth-login-error")).trim() === "", "typing clears the error");

  // Keyboard alone unlocks: the field has the focus after the failure.
  await page.fill("#auth-password", "");
  check(await tabTo(page, "#auth-password"), "Tab reaches the password on the unlock screen");
  await page.keyboard.type("correct horse");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 60000 });
  check(true, "the keyboard unlocks the profile");

  // The appearance chosen is applied by the boot script on the next load, before the entry
  // script (held back here) could set anything.
  await setAppearance(page, { theme: "dark", ui_font_scale: "lg", chat_font_scale: "sm",
    skin: "orchid", video_autoplay_muted: true, keep_screen_on: false });
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route(/\/assets\/index-[^/]+\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.reload({ waitUntil: "commit" });
  await page.waitForSelector("#boot-splash");
  const early = await page.evaluate(() => {
    const root = document.documentElement;
    return {
      theme: root.getAttribute("data-theme"),
      skin: root.getAttribute("data-skin"),
      ui: root.style.getPropertyValue("--ui-font-base"),
      chat: root.style.getPropertyValue("--chat-font-base"),
      splash: getComputedStyle(document.getElementById("boot-splash")).backgroundColor,
      entryRan: !!document.querySelector("[data-testid=main-layout], .auth-screen"),
    };
  });
  check(!early.entryRan && early.theme === "dark" && early.skin === "orchid" && early.ui === "16px" &&
    early.chat === "13px" && early.splash === "rgb(7, 20, 14)",
    "the boot script applies the saved appearance before the entry script: " + JSON.stringify(early));
  await shot(page, "boot-splash-dark");
  release();
  await page.unroute(/\/assets\/index-[^/]+\.js$/);
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
  const applied = await page.evaluate(() => ({
    theme: document.documentElement.getAttribute("data-theme"),
    scale: document.documentElement.style.getPropertyValue("--ui-scale"),
  }));
  check(applied.theme === "dark" && applied.scale === "1.1429",
    "the entry script keeps the theme and sets the scale factor: " + JSON.stringify(applied));
  await shot(page, "main-dark");
  await lockFromMenu(page);
  await page.waitForSelector(".auth-welcome-title", { timeout: 15000 });
  await shot(page, "unlock-dark");
  await page.fill("#auth-password", "nope");
  await page.keyboard.press("Enter");
  await waitText(page, ".auth-login-error", text("auth.wrongPassword"));
  await shot(page, "wrong-password-dark");

  // The program goes away: the page says so and offers Retry instead of a splash forever.
  check(await stopProgram(run) === 0, "the program exits with status 0 on SIGTERM");
  await page.waitForSelector(".startup-error-panel", { timeout: 15000 });
  check((await page.textContent(".startup-error-panel .error")) === "connection to Halvo lost",
    "the page says the connection is lost");
  await shot(page, "connection-lost-dark");
  await page.click("text=" + text("auth.retry"));
  await page.waitForSelector(".startup-error-panel .error", { timeout: 15000 });
  check(true, "Retry while the program is still gone shows the error again");

  // Back again (a new run serves a new address): the page loads and asks for the password.
  run = startProgram(dataDir);
  await page.goto(await run.url);
  await page.waitForSelector(".auth-welcome-title", { timeout: 15000 });
  check((await page.textContent(".auth-welcome-title")) === text("auth.welcomeBack", { username: "Alice" }),
    "the page of the restarted program shows the unlock screen");

  // A second profile from the selector; with two, the selector comes first and marks the
  // active one.
  await page.click("text=" + text("auth.profilesTitle"));
  await page.waitForSelector(".profile-selector-list");
  await page.click(".auth-panel > .text-link-btn >> text=" + text("auth.createProfile"));
  await page.fill("#auth-display-name", "Bob");
  await page.fill("#auth-password", "bob password");
  await page.fill("#auth-password-confirm", "bob password");
  await page.keyboard.press("Enter");
  await waitText(page, ".sidebar-profile-name", "Bob", 60000);
  await lockFromMenu(page);
  await page.waitForSelector(".profile-selector-row", { timeout: 15000 });
  const rows = await page.$$eval(".profile-selector-row", (nodes) => nodes.map((n) => ({
    name: n.querySelector(".profile-selector-name").textContent,
    active: !!n.querySelector(".profile-selector-check"),
  })));
  check(JSON.stringify(rows) === JSON.stringify([{ name: "Bob", active: true }, { name: "Alice", active: false }]),
    "two profiles show the selector with the active one marked: " + JSON.stringify(rows));
  await shot(page, "selector-" + await page.getAttribute("html", "data-theme"));

  // The duress password of Alice: the unlock takes about a second longer and lands in the
  // (decoy) main layout with no message.
  await page.click(".profile-selector-row >> text=Alice");
  await waitText(page, ".auth-welcome-title", text("auth.welcomeBack", { username: "Alice" }));
  await page.fill("#auth-password", "correct horse");
  await page.keyboard.press("Enter");
  await waitText(page, ".sidebar-profile-name", "Alice", 60000);
  const duress = await callIpc(page, "set_duress_password",
    { masterPassword: "correct horse", duressPassword: "panic now" });
  check(duress.ok === true, "the duress password is set: " + JSON.stringify(duress));
  await lockFromMenu(page);
  await page.click(".profile-selector-row >> text=Alice");
  await page.fill("#auth-password", "panic now");
  const started = Date.now();
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 60000 });
  check(Date.now() - started >= 1000, "the decoy unlock waits about a second");
  check((await page.$(".auth-login-error")) === null, "the decoy unlock shows no message");

  // Onboarding and the start-up error in the dark theme, on a second fresh data folder.
  await stopProgram(run);
  run = startProgram(join(work, "data2"));
  await page.goto(await run.url);
  await setAppearance(page, { theme: "dark", ui_font_scale: "md", chat_font_scale: "md",
    skin: "halvo", video_autoplay_muted: true, keep_screen_on: false });
  await page.reload();
  await page.waitForSelector(".auth-create-title", { timeout: 15000 });
  check(await page.evaluate(() => document.documentElement.getAttribute("data-theme")) === "dark",
    "the dark theme stays on the onboarding screen");
  await shot(page, "onboarding-dark");
  await page.evaluate(() => localStorage.setItem("halvo.ui_theme", "light"));
  await stopProgram(run);
  await page.waitForSelector(".startup-error-panel", { timeout: 15000 });
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
  await shot(page, "connection-lost-light");

  check(pageErrors.length === 0, "no page errors or policy violations: " + pageErrors.join(" | "));
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  if (browser) {
    await browser.close();
  }
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
    }
  }
  rmSync(work, { recursive: true, force: true });
}
console.log("screenshots in " + artefacts);
process.exit(failures.length === 0 ? 0 : 1);
