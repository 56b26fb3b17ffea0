// Browser end-to-end check of the loopback back end: the real program serves its page to
// headless Chromium, the page boots under its content security policy and shows the answer of
// a real command, and requests without the token or from a foreign origin are refused.
//
//   node loopback_e2e.mjs <path to halvo>
import { mkdtempSync, rmSync } from "node:fs";
import { request } from "node:http";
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
  const page = await browser.newPage();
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
    const socket = new WebSocket("ws://" + location.host + "/ipc");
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
  const upgrade = { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
    "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==" };
  check(await raw(port, "/", { Host: host }) === 401, "no token: 401");
  check(await raw(port, "/", { Host: host, Cookie: cookie, Origin: "http://evil.example" }) === 403,
    "foreign origin: 403");
  check(await raw(port, "/", { Host: "evil.example:" + port, Cookie: cookie }) === 403,
    "foreign host: 403");
  check(await raw(port, "/ipc", { ...upgrade, Host: host, Cookie: cookie,
    Origin: "http://evil.example" }) === 403, "WebSocket from a foreign origin: 403");
  check(await raw(port, "/ipc", { ...upgrade, Host: host, Origin: "http://" + host }) === 401,
    "WebSocket without the token: 401");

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
