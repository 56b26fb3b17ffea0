// The network view against the real program, in chromium: the LAN-only switch sets the
// program's policy and back; a helper node added by its multiaddr is listed by its address and
// removed. Then the proxy section, first with a proxy that
// does not listen: a pasted proxy line fills the form, the saved proxy is listed with its
// password only named, a check says it does not respond, switching it on is refused (its check
// fails) and leaves proxies off, editing leaves the password field empty, and the removal
// empties the list. Then Debian's microsocks on loopback, asking for a user name and password:
// a pasted line adds it, its check passes, the switch turns it on (the row's chip, the sidebar's
// indicator, the status online); once microsocks is stopped a check finds it down and the page
// shows the outage dialog; the switch turns it off and the removal empties the list.
//
// The check asks the program's twelve check sites (read from its source) through the proxy:
// their names resolve, for microsocks alone (a mount namespace with its own hosts file), to
// loopback, their IPv4 literals are put on loopback, and one HTTPS server here answers them all
// with a certificate of a throw-away test CA, the only one the program trusts
// (HALVO_HELPER_CA_FILE). Nothing leaves the namespace.
//
// Run by tests/netns/netns_bench.sh as the one program of its namespace:
//   node proxy_settings_e2e.mjs <path to halvo> <artefact folder> <source folder>
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer as createHttpsServer } from "node:https";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { catalogueText, checkList, endRun, ipcCall, launchChromium, startServe, waitFor } from "./harness.mjs";

const program = process.argv[2];
const artefacts = process.argv[3] || join(tmpdir(), "halvo-proxy-artefacts");
const source = process.argv[4];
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

// The program's check sites, a test CA whose server certificate names them all, a hosts file
// that sends their names to loopback, and their IPv4 literals on loopback.
function checkSites() {
  const sites = [...readFileSync(join(source, "src", "api", "proxy_probe.cpp"), "utf8").matchAll(/"https:\/\/([^/"]+)\/"/g)].map((m) => m[1]);
  const literals = sites.filter((site) => /^[0-9.]+$/.test(site));
  const names = sites.filter((site) => !literals.includes(site));
  const san = [...names.map((n) => "DNS:" + n), ...literals.map((ip) => "IP:" + ip)].join(",");
  execFileSync("bash", [join(source, "tests", "p2p", "data", "make_test_ca.sh"), work, san]);
  writeFileSync(join(work, "hosts"), "127.0.0.1 localhost\n" + names.map((n) => "127.0.0.1 " + n + "\n").join(""));
  for (const ip of literals) execFileSync("ip", ["addr", "add", ip + "/32", "dev", "lo"]);
  return sites;
}

// microsocks on a free loopback port, resolving names from the hosts file above.
async function startMicrosocks(user, password) {
  const port = await deadPort();
  const child = spawn("unshare", ["-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', join(work, "hosts"),
    "microsocks", "-i", "127.0.0.1", "-p", String(port), "-u", user, "-P", password], { stdio: ["ignore", "inherit", "inherit"] });
  children.push(child);
  const exited = new Promise((resolve) => child.on("exit", resolve));
  for (let i = 0; i < 50; i++) {
    const up = await new Promise((resolve) => {
      const socket = createConnection({ host: "127.0.0.1", port }, () => { socket.destroy(); resolve(true); });
      socket.on("error", () => resolve(false));
    });
    if (up) return { child, port, exited };
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("microsocks did not listen");
}

try {
  const sites = checkSites();
  check(sites.length === 12, "the program's twelve check sites are read");
  const siteServer = createHttpsServer({ key: readFileSync(join(work, "server.key")), cert: readFileSync(join(work, "server.pem")) },
    (req, res) => { res.statusCode = 204; res.end(); });
  await new Promise((resolve) => siteServer.listen(443, "0.0.0.0", resolve));
  const run = startServe(program, { dataDir: join(work, "data"), home: work, env: { HALVO_HELPER_CA_FILE: join(work, "ca.pem") } });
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
  // The availability block: the LAN-only switch reaches the backend's policy and back.
  const policyBecomes = async (want) => {
    for (let i = 0; i < 50; i++) {
      const reply = await ipcCall(page, "get_connect_policy", {});
      if (reply.ok && reply.value === want) return true;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return false;
  };
  await page.waitForSelector("[data-testid=network-overview] input[role=switch]:not([disabled])");
  await page.click("[data-testid=network-lan-only]");
  check(await policyBecomes("lan_only"), "the LAN-only switch sets the local-network policy");
  // The line follows the status (the sidebar's source too), which the switch refreshes.
  const lanLine = await waitFor(page, (want) => document.querySelector("[data-testid=network-connection-line]")?.textContent?.endsWith(want), text("network.connLanOnly"), "the LAN-only line").catch(() => false);
  check(lanLine, "the connection line says local network only");
  await page.click("[data-testid=network-lan-only]");
  check(await policyBecomes("standard"), "switched off, the policy is standard again");

  // The helper-node block: a raw multiaddr added by hand is listed among the added nodes and
  // removed again.
  await page.click("text=" + text("network.bootstrapAndBridges"));
  await page.waitForSelector("[data-testid=bootstrap-section]");
  const helperAddress = "/ip4/10.9.9.9/tcp/4001/p2p/12D3KooWBFyHvykBV8R59fgJnZft9dcG1r9LGpmCVFCtxLAT3H6M";
  await page.fill("[data-testid=bootstrap-section] input", helperAddress);
  await page.click("[data-testid=bootstrap-section] >> text=" + text("bootstrap.addRawMultiaddr"));
  await page.waitForSelector("[data-testid=bootstrap-group-added] [data-testid=bootstrap-node]", { timeout: 15000 });
  check((await page.textContent("[data-testid=bootstrap-group-added] [data-testid=bootstrap-node] strong")) === "10.9.9.9:4001", "the added node is listed by its address");
  await page.screenshot({ path: join(artefacts, "helper-nodes.png") });
  await page.click("[data-testid=bootstrap-group-added] >> text=" + text("bootstrap.remove"));
  await page.waitForSelector("[data-testid=bootstrap-group-added]", { state: "detached", timeout: 15000 });
  check(true, "the removed node leaves the list");
  await page.click("text=" + text("network.bootstrapAndBridges"));

  await page.click("text=" + text("proxy.title"));
  await page.waitForSelector("[data-testid=proxy-section]");

  const port = await deadPort();
  await page.click("text=" + text("proxy.add"));
  const address = page.locator(".proxy-form").getByLabel(text("proxy.address"));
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

  // A proxy that works: microsocks with a user name and password, pasted as a line.
  const socks = await startMicrosocks("carol", "pa ss:word");
  await page.click("text=" + text("proxy.add"));
  await page.locator(".proxy-form").getByLabel(text("proxy.address")).fill("socks5://carol:pa%20ss%3Aword@127.0.0.1:" + socks.port);
  await page.getByLabel(text("proxy.port")).focus();
  await waitFor(page, () => document.querySelector("[data-testid=proxy-form] input")?.value === "127.0.0.1", null, "the second pasted line read");
  check((await page.getByLabel(text("proxy.password")).inputValue()) === "pa ss:word", "the pasted line's password is decoded");
  await page.click("[data-testid=proxy-form] button[type=submit]");
  await rowText(page);
  await page.click("[data-testid=proxy-row] >> text=" + text("proxy.check"));
  const passed = await checkLine(page);
  check(await page.$("[data-testid=proxy-row] .proxy-check-ok") !== null, "the check of microsocks passes: " + passed);

  await page.click("[data-testid=proxy-row] input[role=switch]");
  await waitFor(page, () => document.querySelector("[data-testid=proxy-row] input[role=switch]")?.checked === true, null, "the proxy switched on", 60000);
  const on = await ipcCall(page, "get_proxy_status", {});
  check(on.ok && on.value.enabled === true && on.value.health === "online", "the proxy is in use and online: " + JSON.stringify(on));
  await waitFor(page, () => document.querySelector("[data-testid=proxy-row] .proxy-chip")?.textContent || "", null, "the active row's chip");
  check((await page.textContent("[data-testid=proxy-row] .proxy-chip")) === text("proxy.chipActive"), "the active row says so");
  await page.waitForSelector("[data-testid=proxy-indicator]", { timeout: 15000 });
  check(true, "the sidebar shows the proxy indicator");
  await page.screenshot({ path: join(artefacts, "proxy-on.png") });

  // microsocks stops: a check finds the proxy down, and the page shows the outage dialog once.
  socks.child.kill("SIGKILL");
  await socks.exited;
  await page.click("[data-testid=proxy-row] >> text=" + text("proxy.check"));
  check((await checkLine(page)) === text("proxy.errUnreachable"), "the check of the stopped proxy says it does not respond");
  await page.waitForSelector("[data-testid=proxy-down-modal]", { timeout: 20000 });
  const down = await ipcCall(page, "get_proxy_status", {});
  check(down.ok && down.value.health === "down" && down.value.outage_id >= 1, "the status is down with an outage: " + JSON.stringify(down));
  check((await page.textContent("[data-testid=proxy-down-modal] h2")) === text("proxy.downTitle"), "the outage dialog names the outage");
  await page.screenshot({ path: join(artefacts, "proxy-outage.png") });
  await page.click("[data-testid=proxy-down-modal] >> text=" + text("common.close"));
  await page.waitForSelector("[data-testid=proxy-down-modal]", { state: "detached" });
  await page.waitForSelector("[data-testid=proxy-row] .proxy-chip." + "down", { timeout: 15000 });
  check((await page.textContent("[data-testid=proxy-row] .proxy-chip")) === text("proxy.chipDown"), "the row's chip says down");

  await page.click("[data-testid=proxy-row] input[role=switch]");
  await waitFor(page, () => document.querySelector("[data-testid=proxy-row] input[role=switch]")?.checked === false, null, "the proxy switched off", 30000);
  const off = await ipcCall(page, "get_proxy_status", {});
  check(off.ok && off.value.enabled === false && off.value.health === "off", "switched off, no proxy is in use: " + JSON.stringify(off));
  check(await page.$("[data-testid=proxy-down-modal]") === null, "the dialog does not come back");
  await page.click("[data-testid=proxy-row] >> text=" + text("proxy.remove"));
  await waitFor(page, () => document.querySelector("[data-testid=proxy-row]") === null, null, "the second row removed");
  siteServer.close();
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  await endRun({ browsers, children, work });
}
process.exit(failures.length === 0 ? 0 : 1);
