// Browser end-to-end check of the loopback back end: the real program serves its page to
// headless Chromium, the page boots under its content security policy and shows the answer of
// a real command, and requests without the token or from a foreign origin are refused. The token
// is never kept in a cookie, so another web server on 127.0.0.1 never receives it.
//
//   node loopback_e2e.mjs <path to halvo>
import { mkdtempSync, rmSync } from "node:fs";
import { createServer, request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { launchChromium, startServe } from "./harness.mjs";

const program = process.argv[2];
const work = mkdtempSync(join(tmpdir(), "halvo-loopback-e2e-"));
const failures = [];

function check(condition, what) {
  if (!condition) {
    failures.push(what);
    console.error("FAIL: " + what);
  } else {
    console.log("ok: " + what);
  }
}

// A raw request, so that Host, Origin and the upgrade headers are exactly what we say.
function raw(port, path, headers) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, path, headers, method: "GET" }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on("error", reject);
    req.end();
  });
}

const { child, url } = startServe(program, { dataDir: join(work, "data"), home: work });
let browser;
try {
  const address = await url;
  const { port, searchParams } = new URL(address);
  const token = searchParams.get("t");

  browser = await launchChromium(chromium);
  // One context for the page and the visit to another local server below, as one browser
  // profile shares its cookies.
  const context = await browser.newContext();
  const page = await context.newPage();
  const violations = [];
  page.on("console", (message) => {
    if (/Content Security Policy/.test(message.text())) {
      violations.push(message.text());
    }
  });
  const response = await page.goto(address);
  check(response.status() === 200, "the page is served with the token");
  check(/script-src 'self' 'sha256-/.test(response.headers()["content-security-policy"] || ""),
    "the page carries its policy with script hashes");
  await page.waitForSelector(".auth-version", { timeout: 15000 });
  const seen = await page.evaluate(() => {
    const script = document.createElement("script");
    script.textContent = "window.__injected = 1";
    document.head.appendChild(script);
    return {
      version: document.documentElement.getAttribute("data-app-version"),
      shown: document.querySelector(".auth-version")?.textContent ?? "",
      theme: document.documentElement.getAttribute("data-theme"),
      injected: window.__injected === 1,
    };
  });
  check(seen.version === "1.26.60", "get_version_info answered over the WebSocket");
  check(seen.shown === "Halvo v1.26.60", "the page shows the version");
  check(seen.theme === "light", "the boot script ran (admitted by its hash)");
  check(!seen.injected, "an unhashed inline script is refused");
  // (Code evaluated through the automation protocol is exempt from the page's eval rule, so
  // eval is checked in the GTK end-to-end test, where the probe runs as page script.)
  check(violations.length > 0, "the browser reported the refusals as policy violations");

  // The boot script's readings of the saved preferences, each applied on a fresh load.
  const bootCases = [
    { stored: {}, scheme: "light",
      want: { theme: "light", mode: "light", ui: "14px", chat: "14px", skin: "halvo" } },
    { stored: { "halvo.ui_theme": "dark", "halvo.ui_font_scale": "xl",
      "halvo.chat_font_scale": "sm", "halvo.ui_skin": "orchid" }, scheme: "light",
      want: { theme: "dark", mode: "dark", ui: "18px", chat: "13px", skin: "orchid" } },
    { stored: { "halvo.ui_theme": "auto", "halvo.ui_font_scale": "md" }, scheme: "dark",
      want: { theme: "dark", mode: "auto", ui: "14px", chat: "14px", skin: "halvo" } },
    { stored: { "halvo.ui_theme": "auto" }, scheme: "light",
      want: { theme: "light", mode: "auto", ui: "14px", chat: "14px", skin: "halvo" } },
    { stored: { "halvo.ui_theme": "Dark", "halvo.ui_font_scale": "huge",
      "halvo.ui_skin": "neon", "halvo.chat_font_scale": "lg" }, scheme: "dark",
      want: { theme: "light", mode: "light", ui: "14px", chat: "16px", skin: "halvo" } },
  ];
  // Only the boot script runs: the entry script would soon apply the backend's preferences.
  const entry = /\/assets\/index-[^/]+\.js$/;
  await page.route(entry, (route) => route.abort());
  for (const { stored, scheme, want } of bootCases) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate((values) => {
      localStorage.clear();
      for (const [key, value] of Object.entries(values)) {
        localStorage.setItem(key, value);
      }
    }, stored);
    await page.reload();
    const got = await page.evaluate(() => {
      const root = document.documentElement;
      return {
        theme: root.getAttribute("data-theme"),
        mode: root.getAttribute("data-theme-mode"),
        ui: root.style.getPropertyValue("--ui-font-base"),
        chat: root.style.getPropertyValue("--chat-font-base"),
        skin: root.getAttribute("data-skin"),
      };
    });
    check(JSON.stringify(got) === JSON.stringify(want),
      "boot script with " + JSON.stringify(stored) + " (" + scheme + "): " + JSON.stringify(got));
  }
  await page.unroute(entry);
  await page.evaluate(() => localStorage.clear());

  // A second connection from the page's own origin, speaking the wire form directly.
  const unknown = await page.evaluate(() => new Promise((resolve) => {
    const socket = new WebSocket("ws://" + location.host + "/ipc" + location.search);
    socket.onopen = () => socket.send(JSON.stringify({ id: 7, cmd: "no_such_command", args: {} }));
    socket.onmessage = (message) => {
      const reply = JSON.parse(message.data);
      resolve(reply.id === 7 && reply.ok === false ? reply.error : "unexpected");
      socket.close();
    };
    socket.onerror = () => resolve("connection failed");
  }));
  check(unknown === "Command no_such_command not found", "an unknown command is rejected by name");

  const host = "127.0.0.1:" + port;
  const cookie = "halvo_token_" + port + "=" + token;
  const withToken = "/?t=" + token;
  const upgrade = { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
    "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==" };
  check(await raw(port, "/", { Host: host }) === 401, "no token: 401");
  check(await raw(port, "/", { Host: host, Cookie: cookie }) === 401, "the token as a cookie: 401");
  check(await raw(port, withToken, { Host: host, Origin: "http://evil.example" }) === 403,
    "foreign origin: 403");
  check(await raw(port, withToken, { Host: "evil.example:" + port }) === 403, "foreign host: 403");
  check(await raw(port, "/ipc?t=" + token, { ...upgrade, Host: host,
    Origin: "http://evil.example" }) === 403, "WebSocket from a foreign origin: 403");
  check(await raw(port, "/ipc", { ...upgrade, Host: host, Origin: "http://" + host }) === 401,
    "WebSocket without the token: 401");
  check(await raw(port, "/ipc", { ...upgrade, Host: host, Origin: "http://" + host,
    Cookie: cookie }) === 401, "WebSocket with the token as a cookie: 401");

  // Another web server on 127.0.0.1, opened by the same browser: cookies are scoped by host and
  // not by port, so a token kept in a cookie would reach it. Nothing it receives may carry it.
  const seenByOther = [];
  const otherServer = createServer((req, res) => {
    seenByOther.push(req.url + "\n" + req.rawHeaders.join("\n"));
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<p>other local server</p><img src='/pixel.png'>");
  });
  await new Promise((resolve) => otherServer.listen(0, "127.0.0.1", resolve));
  const otherPort = otherServer.address().port;
  try {
    const cookies = await context.cookies();
    check(!cookies.some((c) => c.value.includes(token)), "the browser keeps no cookie with the token");
    // The page itself reaches out with credentials, and the browser opens the server as a page.
    await page.evaluate((p) => fetch("http://127.0.0.1:" + p + "/from-page",
      { mode: "no-cors", credentials: "include" }).catch(() => null), otherPort);
    const visit = await context.newPage();
    await visit.goto("http://127.0.0.1:" + otherPort + "/visit");
    await visit.waitForLoadState("load");
    await visit.close();
    check(seenByOther.length >= 2, "the other local server was reached (" + seenByOther.length + " requests)");
    check(!seenByOther.some((text) => text.includes(token)),
      "no request to another local server carries the token");
  } finally {
    otherServer.close();
  }
  // The page still talks to the program after all this.
  const still = await page.evaluate(() => new Promise((resolve) => {
    const socket = new WebSocket("ws://" + location.host + "/ipc" + location.search);
    socket.onopen = () => socket.send(JSON.stringify({ id: 8, cmd: "get_version_info", args: {} }));
    socket.onmessage = (message) => {
      resolve(JSON.parse(message.data).ok === true);
      socket.close();
    };
    socket.onerror = () => resolve(false);
  }));
  check(still, "the page's socket with the token from its address works");

  // A page of another origin cannot reach the commands either.
  const other = await browser.newPage();
  await other.goto("data:text/html,<p>other</p>");
  const foreign = await other.evaluate((p) => new Promise((resolve) => {
    const socket = new WebSocket("ws://127.0.0.1:" + p + "/ipc");
    socket.onopen = () => resolve("open");
    socket.onerror = () => resolve("refused");
  }), port);
  check(foreign === "refused", "another page's WebSocket is refused");
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  if (browser) {
    await browser.close();
  }
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  child.kill("SIGTERM");
  const { code } = await exited;
  check(code === 0, "the program exits with status 0 on SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
process.exit(failures.length === 0 ? 0 : 1);
