// Boot time of the page in Debian's chromium against the real program on loopback: from the
// navigation to the unlock screen's password field being enabled, beside a bare page of the
// same size (the same byte counts of page, script and style sheet, whose script only adds the
// field) served from loopback in the same run. Also prints the Brotli size of the UI bundle.
//
//   node boot_time_bench.mjs <path to halvo> <page build copy with node_modules> <ui-dist> [runs]
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve as resolvePath } from "node:path";
import { pathToFileURL } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";
import { launchChromium, startServe } from "../../ui/e2e/harness.mjs";

const [program, uiWork, dist, runsText] = process.argv.slice(2);
const runs = Number(runsText || 9);
const { chromium } = await import(
  pathToFileURL(resolvePath(uiWork, "node_modules", "playwright-core", "index.mjs")).href);
const work = mkdtempSync(join(tmpdir(), "halvo-boot-bench-"));

function files(folder, prefix = "") {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path, prefix + name + "/") : [prefix + name];
  });
}

// The bundle as the program embeds it: every file Brotli-compressed at the highest quality.
let raw = 0;
let compressed = 0;
for (const name of files(dist)) {
  const bytes = readFileSync(join(dist, name));
  raw += bytes.length;
  compressed += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
}

const assets = files(join(dist, "assets"));
const size = (pattern) => {
  const name = assets.find((n) => pattern.test(n));
  return name ? statSync(join(dist, "assets", name)).size : 0;
};
const pageBytes = statSync(join(dist, "index.html")).size;
const scriptBytes = size(/^index-.*\.js$/);
const styleBytes = size(/^index-.*\.css$/);

function padTo(text, bytes, comment) {
  const fill = Math.max(0, bytes - Buffer.byteLength(text) - comment.length);
  return text + comment.replace("*", "*" + "x".repeat(fill));
}
const bare = {
  "/": padTo('<!doctype html><html><head><meta charset="utf-8"><script type="module" src="/s.js"></script>' +
    '<link rel="stylesheet" href="/s.css"></head><body></body></html>', pageBytes, "<!-- * -->"),
  "/s.js": padTo('const i = document.createElement("input"); i.id = "auth-password"; ' +
    "document.body.append(i);", scriptBytes, "/* * */"),
  "/s.css": padTo("body { margin: 0; }", styleBytes, "/* * */"),
};
const types = { "/": "text/html", "/s.js": "text/javascript", "/s.css": "text/css" };
const server = createServer((req, res) => {
  const path = req.url.split("?")[0];
  res.writeHead(bare[path] ? 200 : 404, { "content-type": types[path] || "text/plain" });
  res.end(bare[path] || "");
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const bareUrl = "http://127.0.0.1:" + server.address().port + "/";

const serve = startServe(program, { dataDir: join(work, "data"), home: work });
const child = serve.child;
const url = await serve.url;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const browser = await launchChromium(chromium);
try {
  // One profile, locked, so that every load ends on the unlock screen.
  const setup = await browser.newPage();
  await setup.goto(url);
  await setup.fill("#auth-display-name", "Bench");
  await setup.fill("#auth-password", "bench password");
  await setup.click("button[type=submit]");
  await setup.waitForSelector("[data-testid=main-layout]", { timeout: 60000 });
  // Lock is an entry of the menu drawer, which the sidebar's menu button opens.
  await setup.click(".hamburger");
  await setup.click(".menu-drawer [data-action=lock]");
  await setup.waitForSelector(".auth-welcome-title");
  await setup.close();

  const measure = async (address) => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const start = Date.now();
    await page.goto(address, { waitUntil: "commit" });
    await page.waitForSelector("#auth-password:enabled", { timeout: 30000 });
    const elapsed = Date.now() - start;
    await context.close();
    return elapsed;
  };
  const halvo = [];
  const baseline = [];
  for (let i = 0; i < runs; i++) {
    // Interleaved, so that a slow moment of the machine hits both.
    halvo.push(await measure(url));
    baseline.push(await measure(bareUrl));
  }
  const h = median(halvo);
  const b = median(baseline);
  console.log(`chromium boot to unlock screen: median ${h} ms over ${runs} loads; ` +
    `bare page of the same size: ${b} ms; ratio ${(h / b).toFixed(2)}`);
  console.log(`page bundle: ${files(dist).length} files, ${raw} bytes, ${compressed} bytes after Brotli ` +
    `(page ${pageBytes}, script ${scriptBytes}, style sheet ${styleBytes} bytes before)`);
} finally {
  await browser.close();
  server.close();
  child.kill("SIGTERM");
  await new Promise((resolve) => child.on("exit", resolve));
  rmSync(work, { recursive: true, force: true });
}
