// The style sheet's sizes and colours as chromium computes them on the real page: the message
// list's texts at the four chat sizes (and never the sidebar's), the sidebar's at the four
// interface sizes (and never the message list's), the phone shell's bubble text, and the
// delivery marks and proxy indicator in both themes. The sizes and themes are chosen on the
// interface page as a person would; the rows measured are planted into the page with the class
// names the message list, the chat rows and the proxy indicator use.
//
// Run by tests/netns/netns_bench.sh as its one command:
//
//   node style_table_e2e.mjs <path to halvo> <artefact folder>
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { checkList, ipcCall, launchChromium, runToEnd, startServe, waitFor } from "./harness.mjs";

const [program, artefactRoot] = process.argv.slice(2);
const artefacts = artefactRoot || join(tmpdir(), "halvo-style-artefacts");
const work = mkdtempSync(join(tmpdir(), "halvo-style-e2e-"));
mkdirSync(artefacts, { recursive: true });
const { check, failures } = checkList();
const session = { children: [], browsers: [], work };

const SCALES = { sm: 13 / 14, md: 1, lg: 16 / 14, xl: 18 / 14 };
const BASES = { sm: 13, md: 14, lg: 16, xl: 18 };
// [selector, written size, region]: "chat" texts follow the chat factor, "ui" texts the interface
// factor; "chat-base" is the message list's base size itself.
const SIZES = [
  [".style-probe .message-text", 0, "chat-base"],
  [".style-probe .message-author", 12, "chat"],
  [".style-probe .message-author-time", 11, "chat"],
  [".style-probe .message-meta", 11, "chat"],
  [".style-probe .message-edited-marker", 11, "chat"],
  [".style-probe .message-day-divider", 11, "chat"],
  [".style-probe .message-system-event", 11, "chat"],
  [".style-probe .message-quote-author", 11, "chat"],
  [".style-probe .message-quote-text", 12, "chat"],
  [".style-probe .message-tombstone", 13, "chat"],
  [".style-probe .chat-row-time", 11, "ui"],
  [".style-probe .unread-badge", 11, "ui"],
  [".style-probe .chat-row-title", 14, "ui"],
];
const rgb = (hex) => "rgb(" + [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ") + ")";
// [selector, property, light, dark]
const COLOURS = [
  [".style-probe .msg-status-pending", "color", "#687881", "#687881"],
  [".style-probe .msg-status-sent", "color", "#9aa3aa", "#9aa3aa"],
  [".style-probe .msg-status-delivered", "color", "#3f7188", "#3f7188"],
  [".style-probe .msg-status-read", "background-color", "#05684b", "#14c778"],
  [".style-probe .msg-status-failed", "color", "#b3322c", "#b3322c"],
  [".style-probe .chat-error-badge", "background-color", "#b3322c", "#b3322c"],
  [".style-probe .proxy-indicator.up", "color", "#1f9d3e", "#1f9d3e"],
  [".style-probe .proxy-indicator.checking", "color", "#b27516", "#b27516"],
  [".style-probe .proxy-indicator.down", "color", "#c0392b", "#c0392b"],
];

// The rows measured, built as the page builds them, inside the real message list's frame.
function plant() {
  document.querySelector(".style-probe")?.remove();
  const probe = document.createElement("div");
  probe.className = "style-probe";
  const el = (tag, className, text, parent) => {
    const node = document.createElement(tag);
    if (className) {
      node.className = className;
    }
    if (text) {
      node.textContent = text;
    }
    parent.append(node);
    return node;
  };
  const list = el("div", "message-list messages", "", probe);
  el("div", "message-day-divider", "Today", list);
  el("div", "message-system-event", "Call ended", list);
  const row = el("article", "message-row inbound", "", list);
  const stack = el("div", "message-stack", "", row);
  const author = el("div", "message-author", "", stack);
  el("span", "message-author-name", "Bob", author);
  el("span", "message-author-time", "17:48", author);
  const bubble = el("div", "message-bubble", "", stack);
  const quote = el("button", "message-quote-block", "", bubble);
  el("span", "message-quote-author", "Alice", quote);
  el("span", "message-quote-text", "quoted", quote);
  el("p", "message-text", "Hello", bubble);
  const meta = el("div", "message-meta", "", stack);
  el("span", "message-edited-marker", "edited", meta);
  for (const state of ["pending", "sent", "delivered", "read", "failed"]) {
    el("span", "msg-status msg-status-" + state, "✓", meta);
  }
  const gone = el("div", "message-bubble message-bubble--tombstone", "", el("div", "message-stack", "", el("article", "message-row inbound", "", list)));
  el("span", "message-tombstone", "Message deleted", gone);
  const chatRow = el("button", "list-row chat-row-button", "", probe);
  el("span", "chat-row-title", "Bob", el("span", "chat-row-text", "", chatRow));
  const side = el("span", "chat-row-side", "", chatRow);
  el("span", "chat-row-time", "17:48", side);
  const badges = el("span", "chat-row-badges", "", side);
  el("span", "chat-error-badge", "!", badges);
  el("span", "unread-badge", "3", badges);
  for (const health of ["up", "checking", "down"]) {
    el("span", "proxy-indicator " + health, "⇄", probe);
  }
  (document.querySelector(".chat-view") || document.querySelector("[data-testid=main-layout]")).append(probe);
}

function measure([sizes, colours]) {
  return {
    sizes: sizes.map(([selector]) => parseFloat(getComputedStyle(document.querySelector(selector)).fontSize)),
    colours: colours.map(([selector, property]) => getComputedStyle(document.querySelector(selector)).getPropertyValue(property)),
  };
}

let page;
await runToEnd(session, failures, { artefacts, page: () => page, passed: "style table: every check passed" }, async () => {
  const run = startServe(program, { dataDir: join(work, "data"), home: work });
  session.children.push(run.child);
  const browser = await launchChromium(chromium);
  session.browsers.push(browser);
  page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  page.on("pageerror", (error) => failures.push("page error: " + String(error)));
  await page.goto(await run.url);
  await page.waitForSelector(".auth-create-title", { timeout: 20000 });
  check((await ipcCall(page, "create_local_profile", { displayName: "Alice", masterPassword: "correct horse battery", uiLocale: "en" })).ok, "a profile is made");
  await page.reload();
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
  await page.click(".hamburger");
  await page.click("[data-testid=menu-interface]");
  await page.waitForSelector("[data-testid=settings-interface] .font-scale-picker", { timeout: 10000 });

  const pick = async (picker, value) => {
    await page.click(`[data-testid=settings-interface] .font-scale-picker >> nth=${picker} >> [data-value=${value}]`);
    const name = picker === 0 ? "--ui-scale" : "--chat-scale";
    await waitFor(page, ([n, want]) => Math.abs(parseFloat(getComputedStyle(document.documentElement).getPropertyValue(n)) - want) < 0.001,
      [name, SCALES[value]], name + " " + value, 5000);
  };
  const table = [];
  for (const [region, picker] of [["chat", 1], ["ui", 0]]) {
    for (const scale of Object.keys(SCALES)) {
      await pick(picker, scale);
      await page.evaluate(plant);
      const { sizes } = await page.evaluate(measure, [SIZES, []]);
      SIZES.forEach(([selector, written, kind], i) => {
        const factor = kind === region ? SCALES[scale] : 1;
        const want = kind === "chat-base" ? (region === "chat" ? BASES[scale] : 14) : written * factor;
        table.push([region + " " + scale, selector.replace(".style-probe ", ""), want.toFixed(2), sizes[i].toFixed(2)]);
        check(Math.abs(sizes[i] - want) < 0.02, `${region} size ${scale}: ${selector} is ${want.toFixed(2)} px (got ${sizes[i].toFixed(2)})`);
      });
    }
    await pick(picker, "md");
  }

  // The phone shell's bubble text: 16 px times the interface factor, whatever the chat size.
  await pick(1, "xl");
  await page.setViewportSize({ width: 700, height: 800 });
  await page.waitForSelector(".app-shell.phone-shell", { timeout: 5000 });
  await page.evaluate(plant);
  const phone = await page.evaluate(() => {
    const probe = document.querySelector(".style-probe");
    document.querySelector(".app-shell").append(probe);
    return parseFloat(getComputedStyle(probe.querySelector(".message-text")).fontSize);
  });
  check(Math.abs(phone - 16) < 0.02, "in the phone shell the bubble text is 16 px at the default interface size, the chat size at xl (got " + phone + ")");
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.waitForSelector(".app-shell.desktop-shell", { timeout: 5000 });
  if (!(await page.$("[data-testid=settings-interface] .font-scale-picker"))) {
    await page.click(".hamburger");
    await page.click("[data-testid=menu-interface]");
  }
  await pick(1, "md");

  for (const theme of ["light", "dark"]) {
    await page.click(".theme-option[data-value=" + theme + "]");
    await waitFor(page, (t) => document.documentElement.getAttribute("data-theme") === t, theme, theme, 5000);
    await page.evaluate(plant);
    const { colours } = await page.evaluate(measure, [[], COLOURS]);
    COLOURS.forEach(([selector, property, light, dark], i) => {
      const want = rgb(theme === "light" ? light : dark);
      table.push([theme, selector.replace(".style-probe ", "") + " " + property, want, colours[i]]);
      check(colours[i] === want, `${theme}: ${selector} ${property} is ${want} (got ${colours[i]})`);
    });
  }
  console.log("| case | element | wanted | computed |\n|---|---|---|---|\n" + table.map((r) => "| " + r.join(" | ") + " |").join("\n"));
  await page.screenshot({ path: join(artefacts, "style-probe.png") });
});
