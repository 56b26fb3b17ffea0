// One real program in a network namespace and headless chromium, for what only real rendering
// shows: the onboarding's new-password rules, the chat list's panel filling a narrow window,
// Japanese text and emoji drawn with real glyphs, read and delivered ticks, the call buttons
// keeping their colours under the pointer, Retry after a cut connection while the program runs,
// and the card shown when the program goes away (its logo drawn, its hint given). Screenshots
// go to the artefact folder.
//
// Run by tests/netns/netns_bench.sh as its one program (so the program and chromium live in
// the namespace):
//
//   node main_screens_e2e.mjs <path to halvo> <artefact folder>
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { catalogueText, checkList, endRun, launchChromium, startServe, waitFor } from "./harness.mjs";

const program = process.argv[2];
const artefacts = process.argv[3] || join(tmpdir(), "halvo-main-artefacts");
const here = dirname(fileURLToPath(import.meta.url));
const text = catalogueText(JSON.parse(readFileSync(join(here, "..", "src", "i18n", "en.json"), "utf8")));
const work = mkdtempSync(join(tmpdir(), "halvo-main-e2e-"));
mkdirSync(artefacts, { recursive: true });
const { check, failures } = checkList();
const children = [];
const browsers = [];

async function shot(page, name) {
  await page.screenshot({ path: join(artefacts, name + ".png") });
}

// The create form's error line, once it shows one.
const formError = (page) => waitFor(page, () => document.querySelector(".auth-form .error")?.textContent || "", null, "the form's error");

// Draws `glyph` in the page's own font stack on a canvas and tells whether it came out as a
// glyph of its own: not the box a missing glyph gives (compared with a private-use code point
// no font has), and for an emoji in colour.
async function glyphProbe([glyph, colour]) {
  const font = getComputedStyle(document.body).fontFamily;
  // Fonts named by the sheet load when text needs them; a canvas does not ask for them.
  await document.fonts.load("40px " + font, glyph);
  const draw = (g) => {
    const canvas = document.createElement("canvas");
    canvas.width = 64;
    canvas.height = 64;
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, 64, 64);
    ctx.fillStyle = "#000";
    ctx.font = "40px " + font;
    ctx.textBaseline = "top";
    ctx.fillText(g, 8, 8);
    return ctx.getImageData(0, 0, 64, 64).data;
  };
  const shown = draw(glyph);
  const missing = draw("\u{10FFFD}");
  let differs = 0;
  let coloured = 0;
  let inked = 0;
  for (let i = 0; i < shown.length; i += 4) {
    const [r, g, b] = [shown[i], shown[i + 1], shown[i + 2]];
    if (r < 250 || g < 250 || b < 250) {
      inked++;
    }
    if (Math.max(r, g, b) - Math.min(r, g, b) > 60) {
      coloured++;
    }
    if (Math.abs(r - missing[i]) > 40) {
      differs++;
    }
  }
  return { inked, differs, coloured, ok: inked > 40 && differs > 40 && (!colour || coloured > 40) };
}

try {
  const run = startServe(program, { dataDir: join(work, "data"), home: work });
  children.push(run.child);
  const browser = await launchChromium(chromium);
  browsers.push(browser);
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  page.on("pageerror", (error) => failures.push("page error: " + String(error)));
  await page.goto(await run.url);

  // A new master password: typed twice, long enough, and shown on request.
  await page.waitForSelector(".auth-create-title", { timeout: 20000 });
  await page.fill("#auth-display-name", "Alice");
  await page.fill("#auth-password", "a");
  await page.fill("#auth-password-confirm", "a");
  await page.keyboard.press("Enter");
  check((await formError(page)) === text("auth.passwordTooShort"), "a one-character master password is refused");
  await page.fill("#auth-password", "correct horse");
  await page.fill("#auth-password-confirm", "correct horsf");
  await page.keyboard.press("Enter");
  check((await formError(page)) === text("security.errors.mismatch"), "a confirmation that differs is refused");
  await shot(page, "onboarding-mismatch");
  await page.check(".auth-show-password input");
  const types = await page.$$eval("#auth-password, #auth-password-confirm", (nodes) => nodes.map((n) => n.type));
  check(JSON.stringify(types) === '["text","text"]', "the toggle shows both password fields: " + JSON.stringify(types));
  check((await page.$("[data-testid=main-layout]")) === null, "no profile was made from a refused password");
  await page.fill("#auth-password-confirm", "correct horse");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 60000 });
  check(true, "matching passwords of 13 characters make the profile");

  // The chat list's panel reaches the bottom of the window at the phone width and above it.
  for (const [width, height] of [[420, 800], [800, 900], [1180, 760]]) {
    await page.setViewportSize({ width, height });
    await page.waitForTimeout(100);
    const box = await page.evaluate(() => {
      const panel = document.querySelector(".sidebar").getBoundingClientRect();
      return { top: panel.top, bottom: panel.bottom, background: getComputedStyle(document.querySelector(".sidebar")).backgroundColor };
    });
    check(box.top <= 0.5 && Math.abs(box.bottom - height) <= 0.5,
      "at " + width + " px the chat list's panel fills the window's height: " + JSON.stringify(box));
    await shot(page, "main-" + width);
  }
  await page.setViewportSize({ width: 1180, height: 760 });

  // Japanese text and emoji come out as glyphs, the emoji in colour.
  for (const [glyph, colour, what] of [["日", false, "a Japanese character"], ["한", false, "a Korean character"], ["😀", true, "an emoji"]]) {
    const probe = await page.evaluate(glyphProbe, [glyph, colour]);
    check(probe.ok, what + " is drawn with a real glyph: " + JSON.stringify(probe));
  }
  await page.evaluate(() => {
    const sample = document.createElement("p");
    sample.id = "glyph-sample";
    sample.style.cssText = "position:fixed;left:20px;bottom:20px;font-size:32px;margin:0;background:#fff";
    sample.textContent = "日本語のテキスト 😀🎉 한국어 中文";
    document.body.append(sample);
  });
  await (await page.$("#glyph-sample")).screenshot({ path: join(artefacts, "glyphs.png") });
  await page.evaluate(() => document.getElementById("glyph-sample").remove());

  // Read and delivered ticks differ by shape, not only by colour: read sits in a filled badge.
  const ticks = await page.evaluate(() => {
    const row = document.createElement("div");
    row.id = "tick-sample";
    row.style.cssText = "position:fixed;left:40px;top:120px;padding:8px;background:#fff";
    for (const kind of ["delivered", "read"]) {
      const mark = document.createElement("span");
      mark.className = "msg-status-row msg-status msg-status-" + kind;
      mark.textContent = "✓✓";
      row.append(mark);
    }
    document.body.append(row);
    const look = (kind) => {
      const style = getComputedStyle(row.querySelector(".msg-status-" + kind));
      return { background: style.backgroundColor, radius: style.borderTopLeftRadius, size: parseFloat(style.fontSize) };
    };
    return { delivered: look("delivered"), read: look("read") };
  });
  check(ticks.delivered.background === "rgba(0, 0, 0, 0)" && ticks.read.background !== "rgba(0, 0, 0, 0)" &&
    ticks.read.radius !== "0px" && ticks.delivered.size >= 13 && ticks.read.size >= 13,
    "read and delivered ticks differ in shape and are at least 13 px: " + JSON.stringify(ticks));
  await (await page.$("#tick-sample")).screenshot({ path: join(artefacts, "ticks.png") });
  await page.evaluate(() => document.getElementById("tick-sample").remove());

  // Answer and End call keep their own colours and white text under the pointer.
  await page.evaluate(() => {
    const row = document.createElement("div");
    row.className = "call-actions";
    row.id = "call-sample";
    row.style.cssText = "position:fixed;left:40px;top:40px;z-index:1000";
    for (const [kind, label] of [["danger", "End call"], ["primary", "Answer"]]) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "call-action call-action-" + kind;
      button.textContent = label;
      row.append(button);
    }
    document.body.append(row);
  });
  for (const kind of ["primary", "danger"]) {
    const selector = "#call-sample .call-action-" + kind;
    const colours = () => page.$eval(selector, (b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
    await page.mouse.move(1, 700);
    await page.waitForTimeout(300);
    const rest = await colours();
    await page.hover(selector);
    await page.waitForTimeout(300);
    const hovered = await colours();
    const light = (rgb) => rgb.match(/\d+/g).slice(0, 3).map(Number).reduce((a, b) => a + b, 0) / 3 > 200;
    check(!light(rest[0]) && !light(hovered[0]) && hovered[1] === "rgb(255, 255, 255)" && hovered[0] !== rest[0],
      "the " + kind + " call button stays dark with white text when hovered: " + JSON.stringify({ rest, hovered }));
  }
  await page.hover("#call-sample .call-action-danger");
  await (await page.$("#call-sample")).screenshot({ path: join(artefacts, "call-buttons-hovered.png") });
  await page.evaluate(() => document.getElementById("call-sample").remove());

  // The page's connection is cut while the same program runs (its sockets to the program's
  // port destroyed, as a dropped connection would end them): Retry brings the main screen back.
  const port = new URL(page.url()).port;
  const cut = spawnSync("ss", ["-K", "dst", "127.0.0.1", "dport", "=", ":" + port], { encoding: "utf8" });
  const lost = cut.status === 0 && (await page.waitForSelector(".startup-error-panel", { timeout: 10000 }).then(() => true, () => false));
  if (lost) {
    await page.click("text=" + text("auth.retry"));
    await page.waitForSelector("[data-testid=main-layout]", { timeout: 15000 });
    check(true, "Retry while the same program runs brings the main screen back");
  } else {
    console.log("the sockets could not be cut here (ss -K needs socket destruction in the kernel); Retry is not checked");
  }

  // The program goes away: the card draws its logo without the program and says what to do.
  run.child.kill("SIGTERM");
  check((await run.exited) === 0, "the program exits with status 0 on SIGTERM");
  await page.waitForSelector(".startup-error-panel", { timeout: 15000 });
  const logo = await page.$eval(".startup-error-panel img", (img) => ({ complete: img.complete, width: img.naturalWidth, data: img.src.startsWith("data:") }));
  check(logo.complete && logo.width > 0 && logo.data, "the card's logo is drawn without the program: " + JSON.stringify(logo));
  check((await page.textContent(".startup-error-hint")) === text("auth.connectionLostHint"), "the card says to open the restarted program's address");
  await shot(page, "connection-lost");
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  await endRun({ browsers, children, work });
}
console.log("screenshots in " + artefacts);
process.exit(failures.length === 0 ? 0 : 1);
