// The message list in Debian's chromium against the real program on loopback, with one chat of
// N messages (default 5000, stored through send_message; they stay queued, as loopback peers
// are never dialled): the time from clicking the chat to its latest page being shown, beside
// the page command alone timed from the same page in the same run; then scrolling back through
// every message, with the most rows the list held in the DOM and the longest gap between two
// animation frames.
//
//   node chat_scroll_bench.mjs <path to halvo> <page build copy with node_modules> [messages]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve as resolvePath } from "node:path";
import { pathToFileURL } from "node:url";
import { launchChromium, startServe } from "../../ui/e2e/harness.mjs";

const [program, uiWork, countText] = process.argv.slice(2);
const count = Number(countText || 5000);
const { chromium } = await import(pathToFileURL(resolvePath(uiWork, "node_modules", "playwright-core", "index.mjs")).href);
const work = mkdtempSync(join(tmpdir(), "halvo-chat-bench-"));
const children = [];

function start(dataDir) {
  const run = startServe(program, { dataDir, home: work, env: { HALVO_LOG: "warn" }, stderr: "ignore" });
  children.push(run.child);
  return run.url;
}

// Many calls over one socket of the page, answered in any order.
async function calls(page, list) {
  return page.evaluate((items) => new Promise((resolve, reject) => {
    const socket = new WebSocket("ws://" + location.host + "/ipc" + location.search);
    const out = new Array(items.length);
    let left = items.length;
    socket.onopen = () => items.forEach(([cmd, args], i) => socket.send(JSON.stringify({ id: i + 1, cmd, args })));
    socket.onmessage = (m) => {
      const reply = JSON.parse(m.data);
      if (typeof reply.id === "number" && reply.id >= 1 && reply.id <= items.length) {
        out[reply.id - 1] = reply;
        if (--left === 0) {
          socket.close();
          resolve(out);
        }
      }
    };
    socket.onerror = () => reject(new Error("socket failed"));
  }), list);
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

let browser;
try {
  const [urlA, urlB] = await Promise.all([start(join(work, "a")), start(join(work, "b"))]);
  browser = await launchChromium(chromium);
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const pageB = await context.newPage();
  await pageB.goto(urlB);
  await pageB.waitForSelector(".auth-create-title");
  await calls(pageB, [["create_local_profile", { displayName: "Bob", masterPassword: "correct horse battery", uiLocale: "en" }]]);
  const [invite] = await calls(pageB, [["generate_invite_string", {}]]);
  const page = await context.newPage();
  await page.goto(urlA);
  await page.waitForSelector(".auth-create-title");
  await calls(page, [["create_local_profile", { displayName: "Alice", masterPassword: "correct horse battery", uiLocale: "en" }]]);
  const [contact] = await calls(page, [["add_contact", { inviteString: invite.value, displayName: "" }]]);
  const [chat] = await calls(page, [["create_direct_chat", { contactId: contact.value.local_id }]]);
  const chatId = chat.value.id;
  const seedStart = Date.now();
  for (let i = 0; i < count; i += 500) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + 500); j++) {
      batch.push(["send_message", { chatId, text: "m" + j, quotedMessageId: null }]);
    }
    await calls(page, batch);
  }
  console.log("seeded " + count + " messages in " + ((Date.now() - seedStart) / 1000).toFixed(1) + " s");
  await page.reload();
  await page.waitForSelector("[data-testid=main-layout]");

  // The page command alone, from the page, then opening the chat from the contacts page.
  const command = [];
  const open = [];
  for (let run = 0; run < 7; run++) {
    command.push(await page.evaluate((id) => new Promise((resolve) => {
      const socket = new WebSocket("ws://" + location.host + "/ipc" + location.search);
      let t0 = 0;
      socket.onopen = () => {
        t0 = performance.now();
        socket.send(JSON.stringify({ id: 1, cmd: "get_chat_messages_page", args: { chatId: id, beforeCreatedAt: null, limit: 40 } }));
      };
      socket.onmessage = (m) => {
        if (JSON.parse(m.data).id === 1) {
          resolve(performance.now() - t0);
          socket.close();
        }
      };
    }), chatId));
    await page.click(".hamburger");
    await page.click("[data-testid=menu-contacts]");
    await page.waitForSelector("[data-testid=contacts-page]");
    // Timed inside the page: from the click to the newest message being in the document.
    open.push(await page.evaluate((last) => new Promise((resolve) => {
      const t0 = performance.now();
      const found = () => [...document.querySelectorAll(".message-text")].some((n) => n.textContent === last);
      const observer = new MutationObserver(() => {
        if (found()) {
          observer.disconnect();
          resolve(performance.now() - t0);
        }
      });
      observer.observe(document.body, { childList: true, subtree: true });
      document.querySelector(".chat-row-button").click();
    }), "m" + (count - 1)));
  }
  console.log("open chat to latest page: median " + median(open).toFixed(1) + " ms; page command alone: median " +
    median(command).toFixed(1) + " ms; ratio " + (median(open) / median(command)).toFixed(2));

  // Scroll back to the first message, recording the DOM rows and the frame gaps.
  await page.evaluate(() => {
    const w = window;
    w.__gaps = [];
    let last = performance.now();
    const tick = (t) => {
      w.__gaps.push(t - last);
      last = t;
      if (!w.__stop) {
        requestAnimationFrame(tick);
      }
    };
    requestAnimationFrame(tick);
  });
  let maxRows = 0;
  const scrollStart = Date.now();
  for (;;) {
    const state = await page.evaluate(() => {
      const list = document.querySelector("[data-testid=message-list]");
      list.scrollTop = Math.max(0, list.scrollTop - 1500);
      list.dispatchEvent(new Event("scroll"));
      return { rows: list.querySelectorAll(".virtual-row").length, first: !!document.evaluate(".//p[@class='message-text' and string()='m0']", list, null, 9, null).singleNodeValue };
    });
    maxRows = Math.max(maxRows, state.rows);
    if (state.first || Date.now() - scrollStart > 240000) {
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 30));
  }
  const gaps = await page.evaluate(() => {
    window.__stop = true;
    return window.__gaps;
  });
  const sorted = gaps.slice(1).sort((a, b) => a - b);
  console.log("scrolled back through " + count + " messages in " + ((Date.now() - scrollStart) / 1000).toFixed(1) +
    " s: at most " + maxRows + " rows in the DOM; frame gaps median " + sorted[Math.floor(sorted.length / 2)].toFixed(1) +
    " ms, 99th percentile " + sorted[Math.floor(sorted.length * 0.99)].toFixed(1) + " ms, longest " + sorted[sorted.length - 1].toFixed(1) + " ms");
} finally {
  if (browser) {
    await browser.close();
  }
  // The programs are gone before their folders are removed.
  await Promise.all(children.map((c) => new Promise((resolve) => {
    if (c.exitCode !== null || c.signalCode !== null) {
      resolve();
    } else {
      c.once("exit", resolve);
      c.kill("SIGTERM");
    }
  })));
  rmSync(work, { recursive: true, force: true });
}
