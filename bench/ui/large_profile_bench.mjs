// The page on a large real profile, in Debian's chromium against the real program on loopback,
// in one run: the profile (1000 chats, one of them with 100 000 messages) is written by
// ui_profile_seed through the store and unlocked through the unlock screen. Measured:
// - the chat list: from the page's own list_chats call to its rows being in the document, beside
//   list_chats alone timed from the same page;
// - opening the long chat: from the click to its newest message being in the document, beside
//   the page command alone;
// - scrolling back through 5000 messages: the most rows the list held in the DOM and the longest
//   gap between two animation frames.
// Prints the figures; exits 1 when one misses its bound (2x, 2x, 50 ms, the row bound).
// With HALVO_BENCH_SEED_CACHE=<folder>: the seeded profile (and its password) is kept there and
// copied for the next runs of the same sizes, instead of seeding for minutes each time.
//
//   node large_profile_bench.mjs <path to halvo> <path to ui_profile_seed> <page build copy
//        with node_modules> [chats] [messages] [messages to scroll back through]
import { spawn } from "node:child_process";
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve as resolvePath } from "node:path";
import { pathToFileURL } from "node:url";
import { launchChromium, startServe, waitFor } from "../../ui/e2e/harness.mjs";

const [program, seeder, uiWork, chatsText, messagesText, scrollText] = process.argv.slice(2);
const chatCount = Number(chatsText || 1000);
const messageCount = Number(messagesText || 100000);
const scrollCount = Math.min(messageCount, Number(scrollText || 5000));
// The list keeps what a 760 px window shows plus its overscan; anything near the history's
// length would mean the window is not virtualised.
const maxRowsAllowed = 64;
const frameLimitMs = 50;
const { chromium } = await import(pathToFileURL(resolvePath(uiWork, "node_modules", "playwright-core", "index.mjs")).href);
const work = mkdtempSync(join(tmpdir(), "halvo-large-profile-bench-"));
const dataDir = join(work, "data");
// A password of this run only, handed to the seeder on its standard input.
let password = "bench " + Math.random().toString(36).slice(2);
let child = null;
let browser;

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const failures = [];
const bound = (ok, what) => {
  console.log((ok ? "within bound: " : "MISSED: ") + what);
  if (!ok) {
    failures.push(what);
  }
};

async function seed() {
  const cache = process.env.HALVO_BENCH_SEED_CACHE ? join(process.env.HALVO_BENCH_SEED_CACHE, chatCount + "-" + messageCount) : null;
  if (cache && existsSync(join(cache, "seeded.json"))) {
    cpSync(join(cache, "data"), dataDir, { recursive: true });
    password = readFileSync(join(cache, "password"), "utf8");
    return JSON.parse(readFileSync(join(cache, "seeded.json"), "utf8"));
  }
  const seeded = await seedProfile();
  if (cache) {
    cpSync(dataDir, join(cache, "data"), { recursive: true });
    writeFileSync(join(cache, "password"), password, { mode: 0o600 });
    writeFileSync(join(cache, "seeded.json"), JSON.stringify(seeded));
  }
  return seeded;
}

function seedProfile() {
  return new Promise((resolve, reject) => {
    const run = spawn(seeder, [dataDir, String(chatCount), String(messageCount)], { stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    run.stdout.on("data", (chunk) => (out += chunk));
    run.on("exit", (code) => (code === 0 ? resolve(JSON.parse(out.trim().split("\n").pop())) : reject(new Error("seeding failed: " + code))));
    run.stdin.end(password + "\n");
  });
}

// One command alone over a fresh socket of the page, timed from its send to its answer.
function timeCommand(page, cmd, args) {
  return page.evaluate(([c, a]) => new Promise((resolve, reject) => {
    const socket = new WebSocket("ws://" + location.host + "/ipc" + location.search);
    // Not one of the page's sockets: its sends are not marked.
    socket.__bench = true;
    let t0 = 0;
    socket.onopen = () => {
      t0 = performance.now();
      socket.send(JSON.stringify({ id: 1, cmd: c, args: a }));
    };
    socket.onmessage = (m) => {
      const reply = JSON.parse(m.data);
      if (reply.id === 1) {
        socket.close();
        reply.ok === false ? reject(new Error(c + " failed")) : resolve(performance.now() - t0);
      }
    };
    socket.onerror = () => reject(new Error("socket failed"));
  }), [cmd, args]);
}

// One command alone on the page's own socket (the one its commands go over, already open and in
// use), timed like the page's own commands: from its send to its answer arriving and parsed. Its
// answer is not handed to the page.
function timeOnPageSocket(page, cmd, args) {
  return page.evaluate(([c, a]) => window.__timeOnPageSocket(c, a), [cmd, args]);
}

// Waits until none of the page's commands has been in flight for 100 ms (at most 3 s): what an
// opening sends after it is drawn (marking the chat read, its transport) would otherwise still be
// running in the program when the next measurement starts, and a command queued behind it takes
// tens of milliseconds longer. Every baseline and every opening starts this way.
function pageQuiet(page) {
  return page.evaluate(() => window.__pageQuiet(100, 3000));
}

// Before any script of the page: the time the page itself sends list_chats, and the time the
// chat list first holds rows; `__armListMark` starts a new pair.
function markChatList() {
  const w = window;
  const send = WebSocket.prototype.send;
  // The socket the page's commands go over, and the bench's own commands waiting on it, by id
  // (far above the page's own ids).
  let pageSocket = null;
  const benchWaits = new Map();
  let benchId = 1e9;
  // The page's commands waiting for their answers, and when one was last sent or answered.
  const inFlight = new Set();
  let lastActivity = performance.now();
  w.__pageQuiet = (quietMs, limitMs) => new Promise((resolve) => {
    const start = performance.now();
    const check = () => {
      const now = performance.now();
      if ((inFlight.size === 0 && now - lastActivity >= quietMs) || now - start >= limitMs) {
        resolve();
      } else {
        setTimeout(check, 10);
      }
    };
    check();
  });
  w.__timeOnPageSocket = (cmd, args) => new Promise((resolve, reject) => {
    if (!pageSocket || pageSocket.readyState !== WebSocket.OPEN) {
      reject(new Error("the page's socket is not open"));
      return;
    }
    const id = ++benchId;
    const t0 = performance.now();
    benchWaits.set(id, (reply) => (reply.ok === false ? reject(new Error(cmd + " failed")) : resolve(performance.now() - t0)));
    send.call(pageSocket, JSON.stringify({ id, cmd, args }));
  });
  // The ids of the page's own page commands, so that their answers are timed on arrival.
  const pageIds = new Set();
  const listIds = new Map();
  WebSocket.prototype.send = function (data) {
    if (this.__bench) {
      return send.call(this, data);
    }
    if (typeof data === "string" && data.startsWith('{"id":')) {
      pageSocket = this;
      inFlight.add(Number(/^\{"id":(\d+)/.exec(data)?.[1]));
      lastActivity = performance.now();
    }
    if (w.__marks.listSent === undefined && typeof data === "string" && data.includes('"cmd":"list_chats"')) {
      w.__marks.listSent = performance.now();
    }
    // Every command the page sends after the unlock, with its time, to show what runs beside
    // the refresh's list commands.
    if (typeof data === "string" && w.__marks.sent) {
      w.__marks.sent.push([/"cmd":"([^"]+)"/.exec(data)?.[1] ?? "?", Math.round(performance.now())]);
    }
    if (typeof data === "string" && data.includes('"cmd":"get_chat_messages_page"')) {
      pageIds.add(JSON.parse(data).id);
      w.__pageSent = performance.now();
    }
    // The list commands of the refresh that draws the list, so that their answers are timed too.
    for (const name of ["list_chats", "list_contacts"]) {
      if (w.__marks[name] === undefined && typeof data === "string" && data.includes('"cmd":"' + name + '"')) {
        w.__marks[name] = null;
        listIds.set(JSON.parse(data).id, name);
      }
    }
    return send.call(this, data);
  };
  // The arrival of a page answer, before the page's own listener handles it.
  const listen = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function (type, listener, options) {
    if (type !== "message") {
      return listen.call(this, type, listener, options);
    }
    return listen.call(this, type, function (event) {
      if (typeof event.data === "string" && event.data.startsWith('{"id":')) {
        const id = Number(/^\{"id":(\d+)/.exec(event.data)?.[1] ?? NaN);
        if (inFlight.delete(id)) {
          lastActivity = performance.now();
        }
      }
      if (benchWaits.size && typeof event.data === "string") {
        const id = Number(/^\{"id":(\d+)/.exec(event.data)?.[1] ?? NaN);
        const wait = benchWaits.get(id);
        if (wait) {
          benchWaits.delete(id);
          wait(JSON.parse(event.data));
          return;
        }
      }
      if ((pageIds.size || listIds.size) && typeof event.data === "string") {
        const id = Number(/^\{"id":(\d+)/.exec(event.data)?.[1] ?? JSON.parse(event.data).id);
        if (pageIds.delete(id)) {
          w.__pageAnswered = performance.now();
        }
        const name = listIds.get(id);
        if (name) {
          listIds.delete(id);
          w.__marks[name] = performance.now();
        }
      }
      return listener.call(this, event);
    }, options);
  };
  w.__armListMark = () => {
    w.__marks = { sent: [] };
    // The opened chat's pane, which may come after the rows (it waits for the contacts).
    new MutationObserver((_, observer) => {
      if (document.querySelector("[data-testid=chat-view]")) {
        w.__marks.paneShown = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
    new MutationObserver((_, observer) => {
      if (document.querySelector("[data-testid=chat-list] .chat-row-button")) {
        w.__marks.rowsShown = performance.now();
        observer.disconnect();
        // The end of the frame that first shows them: what the rows being in the document
        // leaves out (the style, layout and paint of that frame, and any work run before it).
        requestAnimationFrame(() => setTimeout(() => (w.__marks.rowsPainted = performance.now()), 0));
      }
    }).observe(document, { childList: true, subtree: true });
  };
  w.__armListMark();
}

// With HALVO_BENCH_TRACE=<file>: one more opening of the long chat under a chromium performance
// trace, written to that file, and the main thread's time in it by event name (nested events
// count in each of their parents too).
async function traceOneOpen(page, chatId, prefix, file) {
  await page.click('.chat-row-button:not([data-chat-id="' + chatId + '"])');
  await page.waitForSelector('[data-testid=chat-view]:not([data-chat-id="' + chatId + '"]) .message-text');
  await browser.startTracing(page, {
    path: file,
    categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink.user_timing", "v8.execute"],
  });
  await page.evaluate(([id, newestPrefix]) => new Promise((resolve) => {
    performance.mark("open-start");
    const observer = new MutationObserver(() => {
      if ([...document.querySelectorAll(".message-text")].some((n) => n.textContent.startsWith(newestPrefix))) {
        observer.disconnect();
        performance.mark("open-end");
        // The frame that shows it is traced too.
        requestAnimationFrame(() => setTimeout(resolve, 0));
      }
    });
    observer.observe(document.body, { childList: true, subtree: true });
    document.querySelector('.chat-row-button[data-chat-id="' + id + '"]').click();
  }), [chatId, prefix]);
  const { traceEvents } = JSON.parse((await browser.stopTracing()).toString());
  if (process.env.HALVO_BENCH_CPU) {
    await profileOneOpen(page, chatId, prefix);
  }
  const mark = (name) => traceEvents.find((e) => e.name === name && e.cat.includes("user_timing"));
  const start = mark("open-start");
  const end = mark("open-end");
  if (!start || !end) {
    console.log("trace written to " + file + " without its marks");
    return;
  }
  const totals = new Map();
  for (const e of traceEvents) {
    if (e.ph === "X" && e.pid === start.pid && e.tid === start.tid && e.ts >= start.ts && e.ts <= end.ts && e.dur) {
      totals.set(e.name, (totals.get(e.name) ?? 0) + e.dur / 1000);
    }
  }
  const top = [...totals].sort((a, b) => b[1] - a[1]).slice(0, 14);
  console.log("trace of one opening (" + ((end.ts - start.ts) / 1000).toFixed(1) + " ms, in " + file + "): " +
    top.map(([name, ms]) => name + " " + ms.toFixed(2)).join(", "));
}

// With HALVO_BENCH_CPU=1 too: more openings (HALVO_BENCH_CPU_RUNS, 1 by default) under the
// JavaScript sampling profiler, printing the functions with the most own time per opening and the
// start of each one's code; HALVO_BENCH_CPU=total prints the times with callees too, and
// HALVO_BENCH_CPU_OUT=<file> writes both and the raw profiles there.
async function profileOneOpen(page, chatId, prefix) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Debugger.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 50 });
  // Own time, and time with callees (for where a commit's time goes below React's own frames),
  // by function, summed over the openings.
  const self = new Map();
  const total = new Map();
  const keyOf = (f) => f.functionName + " " + f.url.split("/").pop() + ":" + f.lineNumber + ":" + f.columnNumber;
  let profile;
  const profiles = [];
  const runs = Number(process.env.HALVO_BENCH_CPU_RUNS || 1);
  for (let run = 0; run < runs; run++) {
    await page.click('.chat-row-button:not([data-chat-id="' + chatId + '"])');
    await page.waitForSelector('[data-testid=chat-view]:not([data-chat-id="' + chatId + '"]) .message-text');
    await pageQuiet(page);
    await cdp.send("Profiler.start");
    await page.evaluate(([id, newestPrefix]) => new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if ([...document.querySelectorAll(".message-text")].some((n) => n.textContent.startsWith(newestPrefix))) {
          observer.disconnect();
          resolve();
        }
      });
      observer.observe(document.body, { childList: true, subtree: true });
      document.querySelector('.chat-row-button[data-chat-id="' + id + '"]').click();
    }), [chatId, prefix]);
    ({ profile } = await cdp.send("Profiler.stop"));
    profiles.push(profile);
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    const parent = new Map();
    for (const n of profile.nodes) {
      for (const c of n.children ?? []) {
        parent.set(c, n.id);
      }
    }
    profile.samples.forEach((id, i) => {
      const ms = (profile.timeDeltas[i + 1] ?? 0) / 1000 / runs;
      const own = keyOf(byId.get(id).callFrame);
      self.set(own, (self.get(own) ?? 0) + ms);
      const seen = new Set();
      for (let at = id; at !== undefined; at = parent.get(at)) {
        const key = keyOf(byId.get(at).callFrame);
        if (!seen.has(key)) {
          seen.add(key);
          total.set(key, (total.get(key) ?? 0) + ms);
        }
      }
    });
  }
  if (process.env.HALVO_BENCH_CPU_OUT) {
    writeFileSync(process.env.HALVO_BENCH_CPU_OUT, JSON.stringify({ runs, self: [...self], total: [...total], profiles }));
  }
  if (process.env.HALVO_BENCH_CPU === "total") {
    for (const [key, ms] of [...total].sort((a, b) => b[1] - a[1]).slice(0, 60)) {
      console.log("total " + ms.toFixed(2).padStart(7) + " ms  " + key);
    }
  }
  const sources = new Map();
  for (const [key, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) {
    const m = /(\S*):(\d+):(\d+)$/.exec(key);
    let snippet = "";
    const node = profile.nodes.find((n) => key.endsWith(n.callFrame.url.split("/").pop() + ":" + n.callFrame.lineNumber + ":" + n.callFrame.columnNumber));
    if (m && node?.callFrame.scriptId && node.callFrame.url) {
      if (!sources.has(node.callFrame.scriptId)) {
        sources.set(node.callFrame.scriptId, (await cdp.send("Debugger.getScriptSource", { scriptId: node.callFrame.scriptId }).catch(() => ({ scriptSource: "" }))).scriptSource);
      }
      const lines = sources.get(node.callFrame.scriptId).split("\n");
      snippet = (lines[Number(m[2])] ?? "").slice(Number(m[3]), Number(m[3]) + 90);
    }
    console.log(ms.toFixed(2).padStart(7) + " ms  " + key + "  " + snippet);
  }
}

try {
  const seedStart = Date.now();
  const seeded = await seed();
  console.log("seeded " + seeded.chats + " chats and " + seeded.messages + " messages in one chat in " +
    ((Date.now() - seedStart) / 1000).toFixed(1) + " s");

  const serve = startServe(program, { dataDir, home: work, env: { HALVO_LOG: "warn" }, stderr: "ignore" });
  child = serve.child;
  const url = await serve.url;
  browser = await launchChromium(chromium);
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  await page.addInitScript(markChatList);
  await page.goto(url);
  await page.waitForSelector("#auth-password", { timeout: 30000 });
  await page.fill("#auth-password", password);
  const unlockStart = Date.now();
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=chat-list] .chat-row-button", { timeout: 120000 });
  console.log("unlocked to the chat list in " + (Date.now() - unlockStart) + " ms");

  // The chat list: each unlock in the loaded page runs the page's full refresh with its own
  // list_chats, and the list is rendered anew.
  const listCommand = [];
  const listShown = [];
  const contactsCommand = [];
  // In the page's refresh, from its list_chats being sent: the arrival of the list_chats and
  // list_contacts answers, the rows' drawing after the list_chats answer, and the opened chat's
  // pane.
  const chatsAnswered = [];
  const contactsAnswered = [];
  const rowsAfterChats = [];
  const paneShown = [];
  const listPainted = [];
  for (let run = 0; run < 7; run++) {
    // Alone: after what the previous unlock's opened chat sent has been answered.
    await pageQuiet(page);
    listCommand.push(await timeCommand(page, "list_chats", {}));
    await pageQuiet(page);
    contactsCommand.push(await timeCommand(page, "list_contacts", {}));
    await page.click(".hamburger");
    await page.click(".menu-drawer [data-action=lock]");
    await page.waitForSelector("#auth-password", { timeout: 30000 });
    await page.fill("#auth-password", password);
    await page.evaluate(() => window.__armListMark());
    await page.keyboard.press("Enter");
    await page.waitForSelector("[data-testid=chat-list] .chat-row-button", { timeout: 60000 });
    await waitFor(page, () => window.__marks.rowsPainted !== undefined, null, "the frame that shows the rows", 60000);
    await waitFor(page, () => typeof window.__marks.list_contacts === "number" && window.__marks.paneShown !== undefined, null,
      "the contacts' answer and the opened chat's pane", 60000);
    const marks = await page.evaluate(() => window.__marks);
    listShown.push(marks.rowsShown - marks.listSent);
    listPainted.push(marks.rowsPainted - marks.listSent);
    chatsAnswered.push(marks.list_chats - marks.listSent);
    contactsAnswered.push(marks.list_contacts - marks.listSent);
    rowsAfterChats.push(marks.rowsShown - marks.list_chats);
    paneShown.push(marks.paneShown - marks.listSent);
    const beside = marks.sent.filter(([, at]) => at <= marks.list_chats).map(([name, at]) => name + "@" + Math.round(at - marks.listSent));
    console.log("  unlock " + (run + 1) + ": list_chats answered after " + (marks.list_chats - marks.listSent).toFixed(1) +
      " ms; sent until then (ms from list_chats): " + beside.join(" "));
  }
  const listRatio = median(listShown) / median(listCommand);
  console.log("chat list of " + seeded.chats + " chats: shown " + median(listShown).toFixed(1) +
    " ms after the page's list_chats; list_chats alone " + median(listCommand).toFixed(1) + " ms (list_contacts " +
    median(contactsCommand).toFixed(1) + " ms); ratio " + listRatio.toFixed(2));
  console.log("  in the page's refresh: list_chats answered after " + median(chatsAnswered).toFixed(1) +
    " ms, list_contacts after " + median(contactsAnswered).toFixed(1) + " ms, rows drawn " +
    median(rowsAfterChats).toFixed(1) + " ms after the list_chats answer, the opened chat's pane " +
    median(paneShown).toFixed(1) + " ms after the page's list_chats");
  console.log("  the frame that shows the rows ends " + median(listPainted).toFixed(1) + " ms after the page's list_chats (ratio " +
    (median(listPainted) / median(listCommand)).toFixed(2) + ")");
  const sizes = await page.evaluate(() => Promise.all(["list_chats", "list_contacts"].map((c) => new Promise((resolve) => {
    const socket = new WebSocket("ws://" + location.host + "/ipc" + location.search);
    socket.__bench = true;
    socket.onopen = () => socket.send(JSON.stringify({ id: 1, cmd: c, args: {} }));
    socket.onmessage = (m) => {
      socket.close();
      resolve(m.data.length);
    };
  }))));
  console.log("  answers: list_chats " + (sizes[0] / 1000).toFixed(0) + " kB, list_contacts " + (sizes[1] / 1000).toFixed(0) + " kB");
  bound(listRatio < 2, "chat list within 2x of its command");
  const listRows = await page.evaluate(() => document.querySelectorAll("[data-testid=chat-list] .virtual-row").length);
  bound(listRows <= maxRowsAllowed, "chat list holds " + listRows + " rows of " + seeded.chats);

  // Opening the long chat from another chat, timed inside the page from the click to its newest
  // message being in the document, beside the page command alone on the page's own socket (the
  // bound) and over a fresh socket, taken in turns before each opening; medians of all openings.
  const newest = "m" + (messageCount - 1) + " ";
  const pageArgs = { chatId: seeded.chatId, beforeCreatedAt: null, limit: 40 };
  const pageCommand = [];
  const freshCommand = [];
  // The page's own page command inside the opening, from its send to its answer arriving.
  const ownCommand = [];
  const open = [];
  // From the page's own page answer arriving to the newest message being in the document.
  const drawn = [];
  // From the click to the end of the frame that draws it, and whether that frame shows it.
  const painted = [];
  const inView = [];
  const baselines = [
    async () => pageCommand.push(await timeOnPageSocket(page, "get_chat_messages_page", pageArgs)),
    async () => freshCommand.push(await timeCommand(page, "get_chat_messages_page", pageArgs)),
  ];
  for (let run = 0; run < 15; run++) {
    for (const take of run % 2 ? [baselines[1], baselines[0]] : baselines) {
      await pageQuiet(page);
      await take();
    }
    await page.click('.chat-row-button:not([data-chat-id="' + seeded.chatId + '"])');
    await page.waitForSelector('[data-testid=chat-view]:not([data-chat-id="' + seeded.chatId + '"]) .message-text');
    await pageQuiet(page);
    const opened = await page.evaluate(([id, prefix]) => new Promise((resolve) => {
      const t0 = performance.now();
      window.__pageAnswered = undefined;
      window.__pageSent = undefined;
      const found = () => [...document.querySelectorAll(".message-text")].some((n) => n.textContent.startsWith(prefix));
      const observer = new MutationObserver(() => {
        if (found()) {
          observer.disconnect();
          const t1 = performance.now();
          const drawn = window.__pageAnswered === undefined ? NaN : t1 - window.__pageAnswered;
          // The frame that follows draws the list at its bottom: the newest message in view.
          requestAnimationFrame(() => {
            const list = document.querySelector("[data-testid=message-list]").getBoundingClientRect();
            const row = [...document.querySelectorAll(".message-text")].find((n) => n.textContent.startsWith(prefix)).getBoundingClientRect();
            const inView = row.bottom > list.top && row.top < list.bottom;
            const own = window.__pageSent === undefined ? NaN : window.__pageAnswered - window.__pageSent;
            setTimeout(() => resolve({ total: t1 - t0, drawn, own, painted: performance.now() - t0, inView }), 0);
          });
        }
      });
      observer.observe(document.body, { childList: true, subtree: true });
      document.querySelector('.chat-row-button[data-chat-id="' + id + '"]').click();
    }), [seeded.chatId, newest]);
    open.push(opened.total);
    drawn.push(opened.drawn);
    ownCommand.push(opened.own);
    painted.push(opened.painted);
    inView.push(opened.inView);
  }
  if (process.env.HALVO_BENCH_TRACE) {
    await traceOneOpen(page, seeded.chatId, newest, process.env.HALVO_BENCH_TRACE);
  }
  const openRatio = median(open) / median(pageCommand);
  console.log("open chat of " + messageCount + " messages to its latest page: " + median(open).toFixed(1) +
    " ms (drawn " + median(drawn).toFixed(1) + " ms after the page's own answer arrived, which came " +
    median(ownCommand).toFixed(1) + " ms after its send); page command alone on the page's socket " +
    median(pageCommand).toFixed(1) + " ms (over a fresh socket " + median(freshCommand).toFixed(1) + " ms); ratio " +
    openRatio.toFixed(2) + " (" + (median(open) / median(freshCommand)).toFixed(2) + " against the fresh socket)");
  bound(openRatio < 2, "opening the long chat within 2x of the page command");
  console.log("the frame after the opening ends " + median(painted).toFixed(1) + " ms after the click");
  bound(inView.every(Boolean), "the first frame of each opening shows the newest message");

  // Scrolling back through `scrollCount` messages, recording the DOM rows and the frame gaps.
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
  // Reached once a message at or before the target is in the DOM: a step of 1500 px moves past
  // more rows than the window holds, so the target message itself may never be drawn (waiting
  // for it kept one run scrolling back through the whole history until its time limit).
  const target = messageCount - scrollCount;
  let maxRows = 0;
  const scrollStart = Date.now();
  let reached = false;
  for (;;) {
    const state = await page.evaluate((oldest) => {
      const list = document.querySelector("[data-testid=message-list]");
      list.scrollTop = Math.max(0, list.scrollTop - 1500);
      list.dispatchEvent(new Event("scroll"));
      return {
        rows: list.querySelectorAll(".virtual-row").length,
        reached: [...list.querySelectorAll(".message-text")].some((n) => {
          const seq = /^m(\d+) /.exec(n.textContent);
          return seq !== null && Number(seq[1]) <= oldest;
        }),
      };
    }, target);
    maxRows = Math.max(maxRows, state.rows);
    if (state.reached || Date.now() - scrollStart > 300000) {
      reached = state.reached;
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 30));
  }
  const gaps = await page.evaluate(() => {
    window.__stop = true;
    return window.__gaps;
  });
  const sorted = gaps.slice(1).sort((a, b) => a - b);
  const longest = sorted[sorted.length - 1];
  console.log("scrolled back through " + scrollCount + " of " + messageCount + " messages in " +
    ((Date.now() - scrollStart) / 1000).toFixed(1) + " s: at most " + maxRows + " rows in the DOM; frame gaps median " +
    sorted[Math.floor(sorted.length / 2)].toFixed(1) + " ms, 99th percentile " +
    sorted[Math.floor(sorted.length * 0.99)].toFixed(1) + " ms, longest " + longest.toFixed(1) + " ms");
  bound(reached, "the scroll reached message " + (messageCount - scrollCount));
  bound(maxRows <= maxRowsAllowed, "message list held at most " + maxRows + " rows");
  bound(longest <= frameLimitMs, "no frame gap over " + frameLimitMs + " ms");
} finally {
  if (browser) {
    await browser.close();
  }
  // The program is gone before its folder is removed.
  if (child && child.exitCode === null && child.signalCode === null) {
    await new Promise((resolve) => {
      child.once("exit", resolve);
      child.kill("SIGTERM");
    });
  }
  rmSync(work, { recursive: true, force: true });
}
process.exit(failures.length ? 1 : 0);
