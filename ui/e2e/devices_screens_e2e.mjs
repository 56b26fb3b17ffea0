// Two real programs of one account in two network namespaces, one headless chromium page each,
// pairing through the devices view: A1 holds the account; A2 takes A1's backup in link mode and
// unlocks it. A1's devices view shows a pairing code as a QR code; A2's devices view reads it
// from a picture of that code (the scanner's image tab) and links; A1's view drops its code and
// says the device was paired; both lists show the two devices. The same picture read again is
// refused as a stale code. A2 then syncs with A1 from A1's row. Screenshots of each step go to
// the artefact folder.
//
// Run by tests/netns/netns_bench.sh as program 1 (namespace 1, where A1 and its chromium run),
// with `true` as program 2: A2 and its chromium are started in namespace 2 with ip netns exec.
//
//   node devices_screens_e2e.mjs <path to halvo> <artefact folder>
import { join } from "node:path";
import { chromium } from "playwright-core";
import { chromiumInNamespace, endRun, ipcCall, launchChromium, listeningPort, twoNamespaceRun, waitFor } from "./harness.mjs";

const session = twoNamespaceRun("devices_screens_e2e", "devices");
const { program, artefacts, names, text, work, check, failures, children, browsers,
  startProgram, shot, openPage, createProfile } = session;
const PASSWORD = "correct horse battery";
const BACKUP_PASSWORD = "a backup password";

async function openDevices(page) {
  await page.click(".hamburger");
  await page.click("[data-testid=menu-devices]");
  await page.waitForSelector("[data-testid=settings-devices] [data-testid=device-row]", { timeout: 15000 });
}

const rowCount = (page) => page.$$eval("[data-testid=settings-devices] [data-testid=device-row]", (rows) => rows.length);

try {
  const a1 = startProgram(join(work, "a1"));
  const browserA1 = await launchChromium(chromium);
  browsers.push(browserA1);
  const pageA1 = await openPage(browserA1, await a1.url, "A1");
  await pageA1.waitForSelector(".auth-create-title", { timeout: 20000 });
  const made = await ipcCall(pageA1, "create_local_profile", { displayName: "Alice", masterPassword: PASSWORD, uiLocale: "en" });
  check(made.ok, "A1 creates the profile");
  const alice = made.value;
  await pageA1.reload();
  await pageA1.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
  const backup = await ipcCall(pageA1, "serialize_backup", { backupPassword: BACKUP_PASSWORD, backupKind: "full" });
  check(backup.ok, "A1 writes a backup");

  // A2's folder takes the backup in link mode; the program then starts again on it.
  const browserA2 = await launchChromium(chromium, chromiumInNamespace(work, names[1]));
  browsers.push(browserA2);
  const importing = startProgram(join(work, "a2"), names[1]);
  const importPage = await openPage(browserA2, await importing.url, "A2 import");
  const imported = await ipcCall(importPage, "import_backup_bytes", { b64: backup.value, backupPassword: BACKUP_PASSWORD, confirmOverwrite: true, mode: "link" });
  check(imported.ok, "A2 takes A1's backup in link mode (" + JSON.stringify(imported.ok ? "" : imported.error) + ")");
  await importPage.context().close();
  importing.child.kill("SIGKILL");
  await importing.exited;
  const a2 = startProgram(join(work, "a2"), names[1]);
  const pageA2 = await openPage(browserA2, await a2.url, "A2");
  const unlocked = await ipcCall(pageA2, "unlock_profile", { masterPassword: PASSWORD });
  check(unlocked.ok && unlocked.value.public_id === alice.public_id && unlocked.value.peer_id !== alice.peer_id,
    "A2 unlocks as the same account on a node of its own");
  await pageA2.reload();
  await pageA2.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });

  // A2's node reaches A1's at its TEST-NET address.
  let port = null;
  for (let i = 0; i < 50 && port === null; i++) {
    port = listeningPort(a1.child.pid);
    if (port === null) {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  const dial = await ipcCall(pageA2, "connect_peer", { multiaddr: "/ip4/" + process.env.NETNS_ADDR + "/tcp/" + port + "/p2p/" + alice.peer_id });
  check(dial.ok, "A2's node connects to A1's");

  // A1 shows a code.
  await openDevices(pageA1);
  check((await rowCount(pageA1)) === 1, "A1 lists only itself before pairing");
  await pageA1.click("text=" + text("devices.showCode"));
  await pageA1.waitForSelector(".qr-fullscreen .qr-code-svg", { timeout: 10000 });
  await shot(pageA1, "01-a1-pairing-code");
  const qrPng = join(work, "pairing-qr.png");
  await (await pageA1.$(".qr-fullscreen .qr-scan-surface")).screenshot({ path: qrPng });
  await pageA1.click(".qr-fullscreen-close");
  check((await pageA1.$("[data-testid=pairing-valid-until]")) !== null, "A1 says until when its code is valid");

  // A2 reads it from the picture and links.
  await openDevices(pageA2);
  await pageA2.click("text=" + text("devices.scanCode"));
  await pageA2.click("[data-testid=qr-tab-image]");
  await pageA2.setInputFiles("[data-testid=qr-file-input]", qrPng);
  await waitFor(pageA2, () => [...document.querySelectorAll("[data-testid=settings-devices] .hint")].some((p) => p.textContent === "Device paired."), null, "A2's link", 45000);
  check(true, "A2 links with A1's code");
  await waitFor(pageA2, () => document.querySelectorAll("[data-testid=settings-devices] [data-testid=device-row]").length === 2, null, "A2's list of two", 10000);
  await shot(pageA2, "02-a2-paired");

  await waitFor(pageA1, () => document.querySelectorAll("[data-testid=settings-devices] [data-testid=device-row]").length === 2, null, "A1's list of two", 15000);
  check((await pageA1.$("[data-testid=pairing-valid-until]")) === null, "A1 drops its code once A2 linked");
  check((await pageA1.textContent("[data-testid=settings-devices]")).includes(text("devices.paired")), "A1 says the device was paired");
  await shot(pageA1, "03-a1-paired");

  // The same code again is stale.
  await pageA2.click("text=" + text("devices.scanCode"));
  await pageA2.click("[data-testid=qr-tab-image]");
  await pageA2.setInputFiles("[data-testid=qr-file-input]", qrPng);
  const stale = await waitFor(pageA2, () => document.querySelector("[data-testid=settings-devices] .error")?.textContent || "", null, "the refusal", 45000);
  check(stale === text("devices.errors.staleCode"), "the used code is refused as stale: " + stale);
  await shot(pageA2, "04-a2-stale-code");

  // A2 syncs with A1 now from A1's row: the exchange runs over the nodes' connection and the
  // view tells its outcome; this device's own row has no sync button.
  const syncButtons = await pageA2.$$("[data-testid=settings-devices] .device-sync-btn");
  check(syncButtons.length === 1, "only the other device's row has a sync button");
  await pageA2.click("[data-testid=settings-devices] .device-sync-btn");
  const synced = await waitFor(pageA2, () => document.querySelector("[data-testid=devices-status]")?.textContent || "", null, "the sync's outcome", 45000);
  check(synced === text("devices.syncNothing") || synced.startsWith("Sync finished"), "A2's sync with A1 succeeds: " + synced);
  await shot(pageA2, "05-a2-synced");
} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
} finally {
  await endRun(session);
}
process.exit(failures.length === 0 ? 0 : 1);
