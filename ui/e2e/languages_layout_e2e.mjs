// Every interface language that has a bundle, on one real program in a network namespace and
// headless chromium: the onboarding, the chat view and the interface settings render at
// 1280 x 800 and in the phone layout without a button or label whose text overflows its box
// (or is cut with an ellipsis, names and previews excepted) and without a control standing out
// of its container. Also: the first paint loads no language
// bundle; Arabic turns the page right to left with the sidebar, the messages and the arrows
// mirrored, and an English name inside an Arabic sentence keeps its own direction. Screenshots of
// Arabic, Hindi, Japanese, Russian and German go to the artefact folder; a language without a
// bundle is skipped.
//
// Run by tests/netns/netns_bench.sh as its one program:
//
//   node languages_layout_e2e.mjs <path to halvo> <artefact folder>
import { mkdirSync, mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { checkList, endRun, ipcCall, launchChromium, startServe, waitFor } from "./harness.mjs";

const program = process.argv[2];
const artefacts = process.argv[3] || join(tmpdir(), "halvo-languages-artefacts");
const here = dirname(fileURLToPath(import.meta.url));
const work = mkdtempSync(join(tmpdir(), "halvo-languages-e2e-"));
mkdirSync(artefacts, { recursive: true });
const { check, failures } = checkList();
const session = { children: [], browsers: [], work };

const ORDER = ["zh-CN", "es", "en", "hi", "bn", "pt", "ru", "ja", "ar", "id", "tr", "ko", "de", "vi", "uz", "el", "be", "cs", "nl", "pl"];
const bundled = new Set(readdirSync(join(here, "..", "src", "i18n")).filter((f) => f.endsWith(".json")).map((f) => f.slice(0, -5)));
const languages = ORDER.filter((l) => bundled.has(l));
const PHOTOGRAPHED = new Set(["ar", "hi", "ja", "ru", "de"]);
const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 420, height: 800 };
const PASSWORD = "correct horse battery";

// In the page: every visible button, label, heading and text-bearing element under `root`
// whose text is wider or taller than its box, or whose box stands out of its parent's (or of
// the nearest clipping ancestor's) by more than a pixel. Scroll containers may hold more
// than they show; text fields, and the user's own texts cut with an ellipsis (names,
// previews), are left out.
function layoutFaults(rootSelector) {
  const root = document.querySelector(rootSelector);
  if (!root) {
    return ["no " + rootSelector];
  }
  const faults = [];
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    return r.width > 1 && r.height > 1 && s.visibility !== "hidden" && s.display !== "none" && s.opacity !== "0";
  };
  const scrolls = (s, axis) => /auto|scroll/.test(axis === "x" ? s.overflowX : s.overflowY);
  const describe = (el) => {
    const cls = typeof el.className === "string" && el.className ? "." + el.className.trim().split(/\s+/).join(".") : "";
    const id = el.getAttribute("data-testid") ? "[data-testid=" + el.getAttribute("data-testid") + "]" : "";
    return el.tagName.toLowerCase() + id + cls + " “" + (el.textContent || "").trim().slice(0, 40) + "”";
  };
  // Texts the user gave (names, previews, file names), which the page cuts with an ellipsis.
  const USER_TEXT = ".chat-row-title-text, .chat-row-subtitle, .profile-name, .sidebar-profile-name, .profile-selector-name, " +
    ".attachment-name, .composer-attachment-chip-name, .composer-quote-chip-text";
  const hasOwnText = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== "");
  const candidates = root.querySelectorAll("button, label, [role=button], [role=tab], [role=radio], [role=menuitem], a, h1, h2, h3, h4, legend, select, p, span, div, strong, small");
  for (const el of candidates) {
    if (!visible(el) || el.closest("input, textarea, [contenteditable=true]")) {
      continue;
    }
    const s = getComputedStyle(el);
    const control = /^(BUTTON|LABEL|A|SELECT|LEGEND)$/.test(el.tagName) || el.hasAttribute("role");
    if (!control && !hasOwnText(el)) {
      continue;
    }
    if (s.textOverflow === "ellipsis" && el.matches(USER_TEXT)) {
      continue;
    }
    const r = el.getBoundingClientRect();
    if (!scrolls(s, "x") && el.tagName !== "SELECT" && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0) {
      faults.push("text wider than its box (" + el.scrollWidth + " > " + el.clientWidth + "): " + describe(el));
      continue;
    }
    if (!scrolls(s, "y") && el.scrollHeight > el.clientHeight + 1 && el.clientHeight > 0 && s.overflowY !== "visible") {
      faults.push("text taller than its clipped box (" + el.scrollHeight + " > " + el.clientHeight + "): " + describe(el));
      continue;
    }
    // The box against its parent's, and against the nearest ancestor that clips it.
    const parent = el.parentElement;
    if (parent && parent !== root.parentElement && visible(parent)) {
      const p = parent.getBoundingClientRect();
      const ps = getComputedStyle(parent);
      const outX = r.left < p.left - 1 || r.right > p.right + 1;
      const outY = r.top < p.top - 1 || r.bottom > p.bottom + 1;
      if ((outX && !scrolls(ps, "x") && ps.position !== "static") || (outX && !scrolls(ps, "x") && control)) {
        if (s.position !== "absolute" && s.position !== "fixed") {
          faults.push("stands out of its parent sideways (" + [r.left, r.right].map(Math.round) + " outside " + [p.left, p.right].map(Math.round) + "): " + describe(el));
          continue;
        }
      }
      if (outY && control && !scrolls(ps, "y") && s.position !== "absolute" && s.position !== "fixed") {
        faults.push("stands out of its parent vertically (" + [r.top, r.bottom].map(Math.round) + " outside " + [p.top, p.bottom].map(Math.round) + "): " + describe(el));
        continue;
      }
    }
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const as = getComputedStyle(a);
      if (as.overflowX === "visible" && as.overflowY === "visible") {
        continue;
      }
      const b = a.getBoundingClientRect();
      const cutX = !scrolls(as, "x") && as.overflowX !== "visible" && (r.left < b.left - 1 || r.right > b.right + 1);
      if (cutX) {
        faults.push("cut off sideways by " + describe(a).split(" ")[0] + ": " + describe(el));
      }
      break;
    }
  }
  return [...new Set(faults)];
}

async function shot(page, name) {
  await page.screenshot({ path: join(artefacts, name + ".png") });
}

async function checkLayout(page, language, where, selector, size) {
  const faults = await page.evaluate(layoutFaults, selector);
  check(faults.length === 0, language + ": " + where + " at " + size.width + "x" + size.height + " has no overflowing or clipped text" +
    (faults.length ? ": " + JSON.stringify(faults.slice(0, 12)) : ""));
  if (PHOTOGRAPHED.has(language)) {
    await shot(page, language + "-" + where + "-" + size.width);
  }
}

// The text of `key` in `language`'s catalogue, as the bundle file holds it.
function textOf(language, key) {
  let node = JSON.parse(readFileSync(join(here, "..", "src", "i18n", language + ".json"), "utf8"));
  for (const part of key.split(".")) {
    node = node[part];
  }
  return node;
}

// Waits until the page is in `language`: its lang attribute set and the texts of `keys` shown
// (the attribute changes at once, the texts once the bundle has loaded).
async function waitLanguage(page, language, keys) {
  const texts = keys.map((key) => textOf(language, key));
  await waitFor(page, ([l, wanted]) => document.documentElement.lang === l && wanted.every((t) => document.body.textContent.includes(t)),
    [language, texts], "the page in " + language, 10000);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

async function openEntry(page, id) {
  await page.click(".hamburger");
  await page.click("[data-testid=menu-" + id + "]");
}

let page;
try {
  console.log("languages with a bundle: " + languages.join(", ") + "; skipped without one: " +
    ORDER.filter((l) => !bundled.has(l)).join(", "));
  const run = startServe(program, { dataDir: join(work, "data"), home: work });
  session.children.push(run.child);
  const browser = await launchChromium(chromium);
  session.browsers.push(browser);
  const context = await browser.newContext({ viewport: WIDE });
  page = await context.newPage();
  const scripts = [];
  page.on("request", (request) => scripts.push(new URL(request.url()).pathname));
  // A refused or failed bundle is a fault of its own: the page would stay in English.
  page.on("console", (message) => {
    if (/\[i18n\]|Content Security Policy/.test(message.text())) {
      failures.push(message.text());
      console.error("FAIL: " + message.text());
    }
  });
  page.on("pageerror", (error) => failures.push(String(error)));
  await page.goto(await run.url);

  // The first paint: the onboarding in English, no language bundle fetched.
  await page.waitForSelector(".auth-create-title", { timeout: 20000 });
  const bundleScript = new RegExp("^/assets/(" + ORDER.filter((l) => l !== "en").join("|") + ")-[^/]*\\.js$");
  check(!scripts.some((p) => bundleScript.test(p)), "the first paint loads no language bundle: " + JSON.stringify(scripts.filter((p) => p.startsWith("/assets/"))));

  // The onboarding in every language, wide and narrow.
  for (const language of languages) {
    await page.setViewportSize(WIDE);
    await page.selectOption("#ui-language", language);
    await waitLanguage(page, language, ["auth.createProfile", "auth.passwordHint"]);
    await checkLayout(page, language, "onboarding", "body", WIDE);
    await page.setViewportSize(NARROW);
    await checkLayout(page, language, "onboarding", "body", NARROW);
    if (language === "ar" || language === "en") {
      // The version footer reads "Halvo v…" left to right in every language: the name drawn
      // left of the number.
      const order = await page.evaluate(() => {
        const node = document.querySelector(".auth-version").firstChild;
        const box = (from, to) => {
          const range = document.createRange();
          range.setStart(node, from);
          range.setEnd(node, to);
          return range.getBoundingClientRect().left;
        };
        const text = node.textContent;
        const name = text.indexOf("Halvo");
        const digit = text.search(/[0-9]/);
        return { text, nameLeftOfNumber: box(name, name + 5) < box(digit, digit + 1) };
      });
      check(order.nameLeftOfNumber, language + ": the version footer shows the name before the number: " + JSON.stringify(order));
    }
  }
  if (bundled.has("de")) {
    check(scripts.some((p) => /^\/assets\/de-[^/]*\.js$/.test(p)), "choosing German fetches its bundle then");
  }

  // A profile with one contact, Bob (a second program in the same namespace, whose invite is
  // added), and a message to him so that the chat view has a bubble and its banner.
  await page.setViewportSize(WIDE);
  await page.selectOption("#ui-language", "en");
  await waitLanguage(page, "en", ["auth.createProfile", "auth.passwordHint"]);
  await page.fill("#auth-display-name", "Alice (work)");
  await page.fill("#auth-password", PASSWORD);
  await page.fill("#auth-password-confirm", PASSWORD);
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 60000 });
  const bob = startServe(program, { dataDir: join(work, "bob"), home: work });
  session.children.push(bob.child);
  const pageB = await (await browser.newContext({ viewport: WIDE })).newPage();
  await pageB.goto(await bob.url);
  await pageB.waitForSelector(".auth-create-title", { timeout: 20000 });
  check((await ipcCall(pageB, "create_local_profile", { displayName: "Bob", masterPassword: PASSWORD, uiLocale: "en" })).ok, "Bob's program makes a profile");
  const invite = await ipcCall(pageB, "generate_invite_string", {});
  check(invite.ok && String(invite.value).startsWith("halvo:"), "Bob's program gives an invite");
  await page.click("[data-testid=open-add-contact]");
  await page.fill("[data-testid=invite-input]", invite.value);
  await page.waitForSelector("[data-testid=invite-preview]", { timeout: 10000 });
  await page.click(".add-contact-submit");
  await page.waitForSelector("[data-testid=chat-view] [data-testid=message-list]", { timeout: 15000 });
  await page.click("[data-testid=composer-input]");
  await page.keyboard.type("Hello — مرحبا");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".message-row .message-bubble", { timeout: 15000 });

  // The detector itself: a button too narrow for its label, and a label pushed out of its
  // row, planted in the layout, are both reported.
  await page.evaluate(() => {
    const row = document.createElement("div");
    row.id = "planted";
    row.style.cssText = "position:relative;display:flex;width:200px;overflow:hidden";
    // Styled through the style objects: the page's policy drops style attributes.
    const button = document.createElement("button");
    button.type = "button";
    button.style.cssText = "width:60px;white-space:nowrap;overflow:hidden";
    button.textContent = "A label far too long";
    const label = document.createElement("label");
    label.style.cssText = "margin-left:180px;white-space:nowrap";
    label.textContent = "Pushed out";
    row.append(button, label);
    document.querySelector("[data-testid=main-layout]").append(row);
  });
  const planted = await page.evaluate(layoutFaults, "#planted");
  await page.evaluate(() => document.getElementById("planted").remove());
  check(planted.length === 2, "the layout check reports a planted overflowing button and a label pushed out of its row: " + JSON.stringify(planted));

  for (const language of languages) {
    await page.setViewportSize(WIDE);
    await openEntry(page, "interface");
    await page.waitForSelector("[data-testid=settings-interface] select", { timeout: 10000 });
    await page.selectOption("[data-testid=settings-interface] select", language);
    await waitLanguage(page, language, ["interface.title", "interface.hint"]);
    await checkLayout(page, language, "interface-settings", "[data-testid=main-layout]", WIDE);
    await page.setViewportSize(NARROW);
    await page.waitForSelector(".app-shell.phone-shell", { timeout: 5000 });
    await openEntry(page, "interface");
    await page.waitForSelector(".app-shell.mobile-main [data-testid=settings-interface] select", { timeout: 5000 });
    await checkLayout(page, language, "interface-settings", "[data-testid=main-layout]", NARROW);
    await page.click(".app-shell.mobile-main .mobile-back-btn");
    await page.waitForSelector(".app-shell.mobile-list .chat-row-button", { timeout: 5000 });
    await checkLayout(page, language, "chat-list", "[data-testid=main-layout]", NARROW);
    await page.click(".chat-row-button");
    await page.waitForSelector(".app-shell.mobile-main [data-testid=message-list]", { timeout: 5000 });
    await checkLayout(page, language, "chat", "[data-testid=main-layout]", NARROW);
    if (language === "ar" || language === "en") {
      // The text arrows (back, send) point along the reading direction.
      const arrows = await page.evaluate(() => ["[data-testid=chat-view] .mobile-back-btn", ".send-btn"].map((s) => {
        const el = document.querySelector(s);
        return el ? new DOMMatrix(getComputedStyle(el).transform).a : null;
      }));
      const want = language === "ar" ? -1 : 1;
      check(arrows.every((a) => a === want), language + ": the back and send arrows " + (want < 0 ? "are mirrored" : "are not mirrored") + ": " + JSON.stringify(arrows));
    }
    await page.setViewportSize(WIDE);
    await page.waitForSelector("[data-testid=message-list] .message-bubble", { timeout: 5000 });
    await checkLayout(page, language, "chat", "[data-testid=main-layout]", WIDE);

    if (language === "ar") {
      const mirror = await page.evaluate(() => {
        const box = (s) => document.querySelector(s)?.getBoundingClientRect();
        const sidebar = box(".sidebar");
        const list = box("[data-testid=message-list]");
        const avatar = box(".message-row .message-avatar");
        const bubble = box(".message-row .message-bubble");
        const send = box("[data-testid=composer-input]");
        return {
          dir: document.documentElement.dir,
          sidebarRight: sidebar && list ? sidebar.left > list.left : null,
          avatarRight: avatar && bubble ? avatar.left >= bubble.right : null,
          bubbleInList: bubble && list ? bubble.left >= list.left && bubble.right <= list.right : null,
        };
      });
      check(mirror.dir === "rtl" && mirror.sidebarRight === true, "in Arabic the page is right to left and the sidebar stands on the right: " + JSON.stringify(mirror));
      check(mirror.avatarRight === true && mirror.bubbleInList === true,
        "in Arabic a message's avatar stands at the right of its bubble: " + JSON.stringify(mirror));
    }
  }

  // An English name in an Arabic sentence: the unlock screen greets "Alice (work)" with the
  // name isolated, so its closing parenthesis stays with it.
  if (bundled.has("ar")) {
    await openEntry(page, "interface");
    await page.selectOption("[data-testid=settings-interface] select", "ar");
    await waitLanguage(page, "ar", ["interface.title", "interface.hint"]);
    await page.click(".hamburger");
    await page.click(".menu-drawer [data-action=lock]");
    await page.waitForSelector(".auth-welcome-title, #auth-password", { timeout: 15000 });
    await page.reload();
    await page.waitForSelector(".auth-welcome-title", { timeout: 15000 });
    await waitLanguage(page, "ar", ["auth.unlock"]);
    const greeting = await page.textContent(".auth-welcome-title");
    check(greeting.includes("\u2068Alice (work)\u2069"), "the Arabic greeting isolates the English name: " + JSON.stringify(greeting));
    await checkLayout(page, "ar", "unlock", "body", WIDE);
  }
} catch (error) {
  failures.push(String(error && error.stack ? error.stack : error));
  console.error(error);
  await page?.screenshot({ path: join(artefacts, "failure.png") }).catch(() => {});
} finally {
  await endRun(session);
}
if (failures.length > 0) {
  console.error(failures.length + " failure(s):\n" + failures.join("\n"));
  process.exit(1);
}
console.log("languages layout: every check passed");
