// The network view's proxy section against the real program, in chromium: a pasted proxy line
// fills the form, the saved proxy is listed with its password only named, a check of a proxy
// that does not listen says so, switching it on is refused (its check fails) and leaves proxies
// off, editing leaves the password field empty, and the removal empties the list. The proxy is
// a loopback port nothing listens on, so nothing leaves the namespace.
//
// Run by tests/netns/netns_bench.sh as the one program of its namespace:
//   node proxy_settings_e2e.mjs <path to halvo> <artefact folder>
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { catalogueText, checkList, endRun, ipcCall, launchChromium, startServe, waitFor } from "./harness.mjs";

const program = process.argv[2];
const artefacts = process.argv[3] || join(tmpdir(), "halvo-proxy-artefacts");
const here = dirname(fileURLToPath(import.meta.url));
const text = catalogueText(JSON.parse(readFileSync(join(here, "..", "src", "i18n", "en.json"), "utf8")));
const work = mkdtempSync(join(tmpdir(), "halvo-proxy-e2e-"));
mkdirSync(artefacts, { recursive: true });
const { check, failures } = checkList();
const children = [];
const browsers = [];

// A loopback port that nothing listens on once this returns.
const deadPort = () =>
  new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

const rowText = (page) => waitFor(page, () => document.querySelector("[data-testid=proxy-row]")?.textContent || "", null, "the proxy row");
const checkLine = (page) =>
  waitFor(page, () => {
    const line = document.querySelector("[data-testid=proxy-row] .proxy-check-bad, [data-testid=proxy-row] .proxy-check-ok")?.textContent || "";
    return line && !line.includes("…") ? line : "";
  }, null, "the check's outcome", 60000);

try {
  const run = startServe(program, { dataDir: join(work, "data"), home: work });
  children.push(run.child);
  const browser = await launchChromium(chromium);
  browsers.push(browser);
  const page = await (await browser.newContext({ viewport: { width: 1180, height: 800 } })).newPage();
  page.on("pageerror", (error) => failures.push("page error: " + String(error)));
  await page.goto(await run.url);
  await page.waitForSelector(".auth-create-title", { timeout: 20000 });
  const made = await ipcCall(page, "create_local_profile", { displayName: "Alice", masterPassword: "correct horse battery", uiLocale: "en" });
  check(made.ok, "a profile is created");
  await page.reload();
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });

  await page.click(".hamburger");
  await page.click("[data-testid=menu-network]");
  await page.waitForSelector("[data-testid=settings-network]");
  await page.click("text=" + text("proxy.title"));
  await page.waitForSelector("[data-testid=proxy-section]");

  const port = await deadPort();
  await page.click("text=" + text("proxy.add"));
  const address = page.getByLabel(text("proxy.address"));
  await address.fill("socks5://bob:s3cret@127.0.0.1:" + port);
  await page.getByLabel(text("proxy.port")).focus();
  await waitFor(page, () => document.querySelector("[data-testid=proxy-form] input")?.value === "127.0.0.1", null, "the pasted line read");
  check((await page.getByLabel(text("proxy.port")).inputValue()) === String(port), "the pasted line fills the port");
  check((await page.getByLabel(text("proxy.username")).inputValue()) === "bob", "the pasted line fills the user name");
  await page.click("[data-testid=proxy-form] button[type=submit]");
  const listed = await rowText(page);
  check(listed.includes("SOCKS5 · 127.0.0.1:" + port + " · bob · " + text("proxy.withPassword")), "the saved proxy is listed: " + listed);
  check(!listed.includes("s3cret"), "the password is never shown");
  await page.screenshot({ path: join(artefacts, "proxy-listed.png") });

  await page.click("[data-testid=proxy-row] >> text=" + text("proxy.check"));
  check((await checkLine(page)) === text("proxy.errUnreachable"), "the check of a proxy that does not listen says it does not respond");

  await page.click("[data-testid=proxy-row] input[role=switch]");
  await waitFor(page, () => !document.querySelector("[data-testid=proxy-row] input[role=switch]")?.disabled, null, "the switch's check ends", 60000);
  check(!(await page.isChecked("[data-testid=proxy-row] input[role=switch]")), "a proxy whose check fails is not switched on");
  const status = await ipcCall(page, "get_proxy_status", {});
  check(status.ok && status.value.enabled === false, "proxies stay off: " + JSON.stringify(status));

  await page.click("[data-testid=proxy-row] >> text=" + text("proxy.edit"));
  check((await page.getByLabel(text("proxy.password")).inputValue()) === "", "editing leaves the password field empty");
  await page.click("text=" + text("common.cancel"));

  await page.click("[data-testid=proxy-row] >> text=" + text("proxy.remove"));
  await waitFor(page, () => document.querySelector("[data-testid=proxy-row]") === null, null, "the row removed");
  const list = await ipcCall(page, "list_proxies", {});
  check(list.ok && list.value.length === 0, "the removal empties the list");
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  await endRun({ browsers, children, work });
}
process.exit(failures.length === 0 ? 0 : 1);
