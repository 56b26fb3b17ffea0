// The access-bundle section of the network settings between one real program in a network
// namespace and headless chromium: a pasted bundle is imported with a note of the user's own,
// its private bridge reaches the program's store, the import is listed and removed again with
// its bridge, a bundle for another network is refused, and the bundle's own comment, written to
// look like markup and to reverse what follows it, is listed as plain text. A
// screenshot of the view goes to the artefact folder. (The browser back end has no file
// dialogs, so the preview of a bundle file is left to the page's unit tests.)
//
// Run by tests/netns/netns_bench.sh as its one program:
//
//   node network_bundles_e2e.mjs <path to halvo> <artefact folder>
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { catalogueText, checkList, endRun, ipcCall, launchChromium, startServe, waitFor } from "./harness.mjs";

const program = process.argv[2];
const artefacts = process.argv[3] || join(tmpdir(), "halvo-bundles-artefacts");
const here = dirname(fileURLToPath(import.meta.url));
const text = catalogueText(JSON.parse(readFileSync(join(here, "..", "src", "i18n", "en.json"), "utf8")));
const work = mkdtempSync(join(tmpdir(), "halvo-bundles-e2e-"));
mkdirSync(artefacts, { recursive: true });
const { check, failures } = checkList();
const children = [];
const browsers = [];

const BRIDGE = "12D3KooWPCPzjBzds7bMohNLnkV4ygow4md5EbVDZGDkfd11pnEt";
const HOSTILE = '<img src=x onerror="document.title=1">\u202Eevil';
const BUNDLE = JSON.stringify({
  hlb_version: 1,
  network_id: "halvo-main",
  bundle_expires_at: "2099-01-01T00:00:00Z",
  private_bridges: [{ peer_id: BRIDGE, multiaddrs: ["/ip4/192.0.2.50/tcp/4001/p2p/" + BRIDGE], expires_at: "2099-01-01T00:00:00Z", trust_label: "Friend's bridge" }],
  local_comment: HOSTILE,
});

const section = (page) => page.$("[data-testid=access-bundles]");
const bridgeRows = async (page) => {
  const reply = await ipcCall(page, "list_bootstrap_nodes");
  return (reply.value || []).filter((n) => n.peer_id === BRIDGE);
};

try {
  const run = startServe(program, { dataDir: join(work, "data"), home: work });
  children.push(run.child);
  const browser = await launchChromium(chromium);
  browsers.push(browser);
  const page = await (await browser.newContext({ viewport: { width: 1180, height: 900 } })).newPage();
  page.on("pageerror", (error) => failures.push("page error: " + String(error)));
  page.on("console", (message) => {
    if (/Content Security Policy|unknown command/i.test(message.text())) {
      failures.push(message.text());
    }
  });
  await page.goto(await run.url);
  await page.waitForSelector(".auth-create-title", { timeout: 20000 });
  await page.fill("#auth-display-name", "Alice");
  await page.fill("#auth-password", "correct horse battery");
  await page.fill("#auth-password-confirm", "correct horse battery");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 60000 });

  await page.click(".hamburger");
  await page.click(".menu-drawer button:has-text('" + text("menu.network") + "')");
  await page.waitForSelector("[data-testid=access-bundles]", { timeout: 10000 });
  check(true, "the drawer opens the network view with its access-bundle section");

  await page.fill("[data-testid=access-bundles] input[type=text]", "from a friend");
  await page.fill("[data-testid=access-bundles] textarea", BUNDLE);
  await page.click("[data-testid=access-bundles] button:has-text('" + text("bootstrap.importBundleText") + "')");
  const result = await waitFor(page, () => document.querySelector("[data-testid=bundle-result]")?.textContent || "", null, "the import's result");
  check(result.includes(text("bootstrap.bundleBridges", { accepted: 1, rejected: 0 })), "the import reports the bridge accepted: " + result);
  const rows = await bridgeRows(page);
  check(rows.length === 1 && rows[0].trust_level === "private_bridge" && rows[0].node_name === "Friend's bridge",
    "the bridge is stored as a private bridge: " + JSON.stringify(rows));
  const listed = await waitFor(page, () => document.querySelector("[data-testid=bundle-imports]")?.textContent || "", null, "the imports list");
  check(listed.includes("from a friend"), "the import is listed with the user's note: " + listed);
  const imports = await ipcCall(page, "list_access_bundle_imports");
  check(imports.ok && imports.value.length === 1 && imports.value[0].local_comment === "from a friend", "the store keeps the user's note over the bundle's own");

  await page.screenshot({ path: join(artefacts, "network-bundles.png"), fullPage: true });

  await page.click("[data-testid=bundle-imports] button:has-text('" + text("bootstrap.removeBundleImport") + "')");
  await waitFor(page, () => document.querySelector("[data-testid=bundle-imports]") === null, null, "the imports list emptied");
  check((await bridgeRows(page)).length === 0, "removing the import removes its bridge");
  const after = await ipcCall(page, "list_access_bundle_imports");
  check(after.ok && after.value.length === 0, "no import is left");

  await page.fill("[data-testid=access-bundles] textarea", BUNDLE.replace('"halvo-main"', '"elsewhere"'));
  await page.click("[data-testid=access-bundles] button:has-text('" + text("bootstrap.importBundleText") + "')");
  const refusal = await waitFor(page, () => document.querySelector("[data-testid=access-bundles] .error")?.textContent || "", null, "the refusal");
  check(refusal.length > 0 && (await bridgeRows(page)).length === 0, "a bundle for another network is refused and stores nothing: " + refusal);

  // Without a note of the user's own the bundle's comment is listed, as the text it is.
  await page.fill("[data-testid=access-bundles] input[type=text]", "");
  await page.fill("[data-testid=access-bundles] textarea", BUNDLE);
  await page.click("[data-testid=access-bundles] button:has-text('" + text("bootstrap.importBundleText") + "')");
  const shown = await waitFor(page, () => document.querySelector("[data-testid=bundle-imports] .bundle-comment")?.textContent || "", null, "the bundle's comment");
  check(shown === HOSTILE.replace("\u202E", ""), "the bundle's comment is shown as its text, without its override: " + JSON.stringify(shown));
  check((await (await section(page)).$("img")) === null && (await page.title()) !== "1", "the comment made no element and ran nothing");
  await page.screenshot({ path: join(artefacts, "network-bundles-comment.png"), fullPage: true });
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  await endRun({ browsers, children, work });
}
console.log("screenshots in " + artefacts);
process.exit(failures.length === 0 ? 0 : 1);
