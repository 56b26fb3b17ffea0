// The backup flow of the security view between two programs, each with its own data folder, in
// one network namespace: A exports a backup with a backup password (handed to the browser as a
// download, as the browser back end has no file dialogs), B's security view reads it back (its
// header names A), refuses a wrong backup password, then imports it with the right one; B's
// program restarts on the same address, its page comes back by itself and unlocks with A's master password, and B is A: same public id,
// same name.
//
// Run by tests/netns/netns_bench.sh as its one program:
//   node backup_e2e.mjs <path to halvo> <artefact folder>
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { catalogueText, checkList, endRun, ipcCall, launchChromium, startServe, waitFor } from "./harness.mjs";

const program = process.argv[2];
const artefacts = process.argv[3] || join(tmpdir(), "halvo-backup-artefacts");
const here = dirname(fileURLToPath(import.meta.url));
const text = catalogueText(JSON.parse(readFileSync(join(here, "..", "src", "i18n", "en.json"), "utf8")));
const work = mkdtempSync(join(tmpdir(), "halvo-backup-e2e-"));
mkdirSync(artefacts, { recursive: true });
const { check, failures } = checkList();
const children = [];
const browsers = [];
const ADDRESS = /(http:\/\/127\.0\.0\.1:\d+\/\?t=[A-Za-z0-9_-]+)/g;

// The next address the program prints from now on (a restart prints its address again).
function nextAddress(child, timeout = 30000) {
  return new Promise((resolve, reject) => {
    let buffered = "";
    const timer = setTimeout(() => reject(new Error("no address printed again")), timeout);
    child.stdout.on("data", (chunk) => {
      buffered += chunk;
      for (const match of buffered.matchAll(ADDRESS)) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
  });
}

async function openProgram(browser, name, master) {
  const run = startServe(program, { dataDir: join(work, name), home: work });
  children.push(run.child);
  const url = await run.url;
  const context = await browser.newContext({ viewport: { width: 1180, height: 800 }, acceptDownloads: true });
  const page = await context.newPage();
  page.on("pageerror", (error) => failures.push(name + " page error: " + String(error)));
  await page.goto(url);
  await page.waitForSelector(".auth-create-title", { timeout: 20000 });
  const made = await ipcCall(page, "init_profile", { displayName: name, masterPassword: master, uiLocale: "en" });
  check(made.ok, name + " creates a profile");
  await page.reload();
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
  await page.click(".hamburger");
  await page.click("[data-testid=menu-security]");
  await page.waitForSelector("[data-testid=backup-section]", { timeout: 10000 });
  return { run, url, page, profile: made.value };
}

const statusLine = (page) => waitFor(page, () => document.querySelector("[data-testid=backup-status]")?.textContent || "", null, "the backup status line");

try {
  const browser = await launchChromium(chromium);
  browsers.push(browser);

  const a = await openProgram(browser, "Ann", "ann master password");
  const sent = await ipcCall(a.page, "get_my_profile", {});
  check(sent.ok && sent.value.display_name === "Ann", "A is unlocked as Ann");

  // Export: the kind, the backup password, the progress, the download.
  await a.page.click("[data-testid=backup-kind-full]");
  await a.page.fill("[data-testid=backup-export-password]", "backup pass");
  const [download] = await Promise.all([a.page.waitForEvent("download", { timeout: 60000 }), a.page.click("[data-testid=backup-export-submit]")]);
  const file = join(work, "ann.hmb");
  await download.saveAs(file);
  check(download.suggestedFilename().endsWith(".2.hmb"), "the download is named like a backup: " + download.suggestedFilename());
  check((await statusLine(a.page)) === text("backup.exported"), "A's view says the backup is saved");
  const head = readFileSync(file).subarray(0, 4);
  check(head.equals(Buffer.from([0x50, 0x4b, 0x03, 0x04])), "the download is a zip archive");
  await a.page.screenshot({ path: join(artefacts, "export-done.png") });

  // Import into B: the header, a wrong password, then the right one.
  const b = await openProgram(browser, "Bea", "bea master password");
  await b.page.click("[data-testid=backup-choose-import]");
  await b.page.setInputFiles("[data-testid=backup-file-input]", file);
  await b.page.waitForSelector("[data-testid=backup-import-dialog]", { timeout: 15000 });
  const selected = await b.page.textContent("[data-testid=backup-import-dialog] .hint");
  check(selected === text("backup.importSelected", { kind: text("backup.kindFull"), name: "Ann" }), "B's view reads A's header: " + selected);
  await b.page.click("[data-testid=backup-mode-restore]");
  await b.page.fill("[data-testid=backup-import-password]", "not the password");
  await b.page.click("[data-testid=backup-import-submit]");
  await b.page.click("[data-testid=backup-import-confirm]");
  check((await statusLine(b.page)) === text("failures.wrongBackupPassword"), "a wrong backup password is refused in the catalogue's words");
  const still = await ipcCall(b.page, "get_my_profile", {});
  check(still.ok && still.value.display_name === "Bea", "after the refusal B is still Bea, unlocked");

  const restarted = nextAddress(b.run.child);
  await b.page.fill("[data-testid=backup-import-password]", "backup pass");
  await b.page.click("[data-testid=backup-import-submit]");
  await b.page.click("[data-testid=backup-import-confirm]");
  const url = await restarted;
  check(url === b.url, "B's program restarts after the import on the same address: " + url);

  // B's page comes back by itself, without being sent anywhere, and opens with A's master
  // password, as A.
  await b.page.waitForSelector("#auth-password", { timeout: 60000 });
  await b.page.fill("#auth-password", "bea master password");
  await b.page.keyboard.press("Enter");
  await waitFor(b.page, () => document.querySelector(".auth-login-error")?.textContent?.trim() || "", null, "the refused unlock");
  await b.page.fill("#auth-password", "ann master password");
  await b.page.keyboard.press("Enter");
  await b.page.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
  const now = await ipcCall(b.page, "get_my_profile", {});
  check(now.ok && now.value.display_name === "Ann" && now.value.public_id === a.profile.public_id, "B unlocks as Ann with Ann's public id");
  await b.page.screenshot({ path: join(artefacts, "imported.png") });
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  await endRun({ browsers, children, work });
}
console.log("screenshots in " + artefacts);
process.exit(failures.length === 0 ? 0 : 1);
