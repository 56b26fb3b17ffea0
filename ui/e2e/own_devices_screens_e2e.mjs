// One account on two devices and a contact: three real programs in three network namespaces, one
// headless chromium page each. A1 holds the account and B, a contact, writes to it; A2 takes
// A1's backup in link mode and pairs through the devices views (A1's code as a QR code, read
// from its picture on A2). B writes again: A2's "Sync now" on A1's row brings the message, and
// A2's chat shows it. A2 writes to B from its composer: B receives it, and A1's "Sync now" on
// A2's row brings it into A1's chat. A2's chat is cleared and its header menu's Restore brings
// the messages back from A1. Last, with A1's nearby switch on, A2's next message comes to A1 by
// itself when A2 connects to it on the LAN. Screenshots of each step go to the artefact folder.
//
// Run by tests/netns/netns_bench.sh --lan as program 1 (namespace 1, where A1 and its chromium run),
// with `true` as programs 2 and 3: A2 and B, with their chromiums, are started in namespaces 2
// and 3 with ip netns exec.
//
//   node own_devices_screens_e2e.mjs <path to halvo> <artefact folder>
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { chromiumInNamespace, endRun, ipcCall, launchChromium, twoNamespaceRun, waitFor } from "./harness.mjs";

const session = twoNamespaceRun("own_devices_screens_e2e", "own-devices");
const { program, artefacts, names, text, work, check, failures, children, browsers,
  startProgram, shot, openPage, createProfile } = session;
if (names.length < 3) {
  console.error("own_devices_screens_e2e: run me under tests/netns/netns_bench.sh with three namespaces");
  process.exit(2);
}
const PASSWORD = "correct horse battery";
const BACKUP_PASSWORD = "a backup password";
const addresses = (process.env.NETNS_ADDRS || "").split(" ");

// The TCP port process `pid` listens on for every address of namespace `netns` (this one when
// none is given).
function portOf(pid, netns) {
  const [cmd, args] = netns ? ["ip", ["netns", "exec", netns, "ss", "-Hltnp"]] : ["ss", ["-Hltnp"]];
  const out = spawnSync(cmd, args, { encoding: "utf8" }).stdout || "";
  for (const line of out.split("\n")) {
    const fields = line.trim().split(/\s+/);
    if (fields.length >= 6 && line.includes("pid=" + pid + ",") && fields[3].startsWith("0.0.0.0:")) {
      return Number(fields[3].split(":").pop());
    }
  }
  return null;
}

async function addressOf(run, netns, index, peerId) {
  let port = null;
  for (let i = 0; i < 50 && port === null; i++) {
    port = portOf(run.child.pid, netns);
    if (port === null) {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  return "/ip4/" + addresses[index] + "/tcp/" + port + "/p2p/" + peerId;
}

async function call(page, cmd, args, what) {
  const reply = await ipcCall(page, cmd, args);
  check(reply.ok, what + " (" + JSON.stringify(reply.ok ? "" : reply.error) + ")");
  return reply.ok ? reply.value : null;
}

async function openDevices(page) {
  await page.click(".hamburger");
  await page.click("[data-testid=menu-devices]");
  await page.waitForSelector("[data-testid=settings-devices] [data-testid=device-row]", { timeout: 15000 });
}

// Presses "Sync now" on the other device's row and returns the outcome the view shows.
async function syncNow(page, what) {
  await openDevices(page);
  await page.waitForSelector("[data-testid=settings-devices] .device-sync-btn", { timeout: 10000 });
  await page.click("[data-testid=settings-devices] .device-sync-btn");
  return waitFor(page, () => document.querySelector("[data-testid=devices-status]")?.textContent || "", null, what, 45000);
}

// Reloads the page and opens its only chat.
async function openChat(page) {
  await page.reload();
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
  await page.click(".chat-row-button");
  await page.waitForSelector("[data-testid=chat-view]", { timeout: 15000 });
}

const shownTexts = (page) => page.$$eval("[data-testid=chat-view] .message-row", (rows) => rows.map((row) => row.textContent || ""));

async function showsText(page, wanted, what) {
  return waitFor(page, (t) => [...document.querySelectorAll("[data-testid=chat-view] .message-row")].some((row) => (row.textContent || "").includes(t)), wanted, what, 20000);
}

async function messageTexts(page, chatId) {
  const reply = await ipcCall(page, "get_chat_messages", { chatId });
  return reply.ok ? reply.value.map((m) => m.text) : [];
}

async function until(probe, what, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await probe()) {
      return true;
    }
    if (Date.now() > end) {
      throw new Error("timed out waiting for " + what);
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

try {
  const a1 = startProgram(join(work, "a1"));
  const browserA1 = await launchChromium(chromium);
  browsers.push(browserA1);
  const pageA1 = await openPage(browserA1, await a1.url, "A1");
  await pageA1.waitForSelector(".auth-create-title", { timeout: 20000 });
  const alice = await call(pageA1, "create_local_profile", { displayName: "Alice", masterPassword: PASSWORD, uiLocale: "en" }, "A1 creates the profile");

  const b = startProgram(join(work, "b"), names[2]);
  const browserB = await launchChromium(chromium, chromiumInNamespace(work, names[2]));
  browsers.push(browserB);
  const pageB = await openPage(browserB, await b.url, "B");
  await pageB.waitForSelector(".auth-create-title", { timeout: 20000 });
  const bob = await call(pageB, "create_local_profile", { displayName: "Bob", masterPassword: PASSWORD, uiLocale: "en" }, "B creates the profile");

  // B adds A from A1's invite and writes first; A1 accepts.
  const invite = await call(pageA1, "generate_invite_string", {}, "A1 gives its invite");
  const contact = await call(pageB, "add_contact", { inviteString: invite, displayName: "" }, "B adds A");
  const bChat = (await call(pageB, "create_direct_chat", { contactId: contact.local_id }, "B opens the chat")).id;
  await call(pageB, "send_message", { chatId: bChat, text: "hello Alice" }, "B writes to A");
  await call(pageB, "connect_peer", { multiaddr: await addressOf(a1, null, 0, alice.peer_id) }, "B connects to A1");
  await until(async () => ((await ipcCall(pageA1, "list_contacts", {})).value || []).length === 1, "A1's contact request");
  const requester = (await ipcCall(pageA1, "list_contacts", {})).value[0];
  await call(pageA1, "accept_contact_request", { contactId: requester.local_id }, "A1 accepts B");
  await pageA1.reload();
  await pageA1.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
  const a1Chat = (await ipcCall(pageA1, "list_chats", {})).value[0].id;
  const backup = await call(pageA1, "serialize_backup", { backupPassword: BACKUP_PASSWORD, backupKind: "full" }, "A1 writes a backup");

  // A2's folder takes the backup in link mode; the program then starts again on it.
  const browserA2 = await launchChromium(chromium, chromiumInNamespace(work, names[1]));
  browsers.push(browserA2);
  const importing = startProgram(join(work, "a2"), names[1]);
  const importPage = await openPage(browserA2, await importing.url, "A2 import");
  await call(importPage, "import_backup_bytes", { b64: backup, backupPassword: BACKUP_PASSWORD, confirmOverwrite: true, mode: "link" }, "A2 takes A1's backup in link mode");
  await importPage.context().close();
  importing.child.kill("SIGKILL");
  await importing.exited;
  const a2 = startProgram(join(work, "a2"), names[1]);
  const pageA2 = await openPage(browserA2, await a2.url, "A2");
  const unlocked = await call(pageA2, "unlock_profile", { masterPassword: PASSWORD }, "A2 unlocks");
  check(unlocked && unlocked.public_id === alice.public_id && unlocked.peer_id !== alice.peer_id, "A2 is the same account on a node of its own");
  await pageA2.reload();
  await pageA2.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
  const a2Chat = (await ipcCall(pageA2, "list_chats", {})).value[0].id;
  await call(pageA2, "connect_peer", { multiaddr: await addressOf(a1, null, 0, alice.peer_id) }, "A2's node connects to A1's");

  // Pairing through the two devices views.
  await openDevices(pageA1);
  await pageA1.click("text=" + text("devices.showCode"));
  await pageA1.waitForSelector(".qr-fullscreen .qr-code-svg", { timeout: 10000 });
  const qrPng = join(work, "pairing-qr.png");
  await (await pageA1.$(".qr-fullscreen .qr-scan-surface")).screenshot({ path: qrPng });
  await pageA1.click(".qr-fullscreen-close");
  await openDevices(pageA2);
  await pageA2.click("text=" + text("devices.scanCode"));
  await pageA2.click("[data-testid=qr-tab-image]");
  await pageA2.setInputFiles("[data-testid=qr-file-input]", qrPng);
  await waitFor(pageA2, () => document.querySelectorAll("[data-testid=settings-devices] [data-testid=device-row]").length === 2, null, "A2's list of two", 45000);
  await waitFor(pageA1, () => document.querySelectorAll("[data-testid=settings-devices] [data-testid=device-row]").length === 2, null, "A1's list of two", 15000);
  check(true, "A1 and A2 list each other once paired");
  await shot(pageA2, "01-a2-paired");

  // B's message to A1 is on A2 after A2's "Sync now".
  await call(pageB, "send_message", { chatId: bChat, text: "from B, later" }, "B writes again");
  await until(async () => (await messageTexts(pageA1, a1Chat)).includes("from B, later"), "B's message on A1");
  check(!(await messageTexts(pageA2, a2Chat)).includes("from B, later"), "A2 has not got B's message before a sync");
  const pulled = await syncNow(pageA2, "A2's sync");
  check(pulled === text("devices.syncDone", { pulled: 1, pushed: 0 }), "A2's sync brings one message: " + pulled);
  await shot(pageA2, "02-a2-synced");
  await openChat(pageA2);
  await showsText(pageA2, "from B, later", "B's message in A2's chat");
  check(true, "A2's chat shows B's message after the sync");
  await shot(pageA2, "03-a2-chat-after-sync");

  // A2 writes to B from its composer; A1's "Sync now" brings it into A1's chat.
  await call(pageA2, "connect_peer", { multiaddr: await addressOf(b, names[2], 2, bob.peer_id) }, "A2 connects to B");
  await pageA2.click("[data-testid=composer-input]");
  await pageA2.keyboard.type("from A2");
  await pageA2.keyboard.press("Enter");
  await until(async () => (await messageTexts(pageB, bChat)).includes("from A2"), "A2's message on B");
  check(true, "B receives the message A2 wrote");
  const fromA2 = await syncNow(pageA1, "A1's sync");
  // The message and A2's read mark of the chat it opened.
  check(/^Sync finished: received [1-9]/.test(fromA2), "A1's sync brings what A2 did: " + fromA2);
  await openChat(pageA1);
  await showsText(pageA1, "from A2", "A2's message in A1's chat");
  check(true, "A1's chat shows the message A2 wrote");
  await shot(pageA1, "04-a1-chat-after-sync");

  // A2's chat, cleared, comes back from A1 by the header menu's Restore.
  const before = (await messageTexts(pageA2, a2Chat)).sort();
  await call(pageA2, "clear_chat_history", { chatId: a2Chat }, "A2 clears the chat");
  await openChat(pageA2);
  check((await shownTexts(pageA2)).length === 0, "A2's cleared chat shows no message");
  await pageA2.click(".chat-header-menu-btn");
  await pageA2.click(".chat-header-menu [data-action=restore]");
  await showsText(pageA2, "from B, later", "the restored chat");
  await until(async () => (await shownTexts(pageA2)).length === before.length, "every restored message shown");
  const after = (await messageTexts(pageA2, a2Chat)).sort();
  check(JSON.stringify(after) === JSON.stringify(before), "the restore brings the chat back as it was: " + JSON.stringify(after));
  await waitFor(pageA2, () => (document.querySelector(".chat-row-button")?.textContent || "").includes("from A2"), null, "the chat list's newest message", 10000);
  check(true, "A2's chat list shows the newest restored message");
  await shot(pageA2, "05-a2-restored");

  // The nearby sync: with A1's switch on, A2's next message comes to A1 by itself once A2's node,
  // started again, connects to A1's on the LAN.
  await openDevices(pageA1);
  await pageA1.click("[data-testid=device-sync-mode]");
  await until(async () => (await ipcCall(pageA1, "get_device_sync_mode", {})).value === "nearby", "A1's nearby mode");
  check(true, "A1's switch turns the nearby sync on");
  await openChat(pageA2);
  await pageA2.click("[data-testid=composer-input]");
  await pageA2.keyboard.type("while nearby");
  await pageA2.keyboard.press("Enter");
  await until(async () => (await messageTexts(pageA2, a2Chat)).includes("while nearby"), "A2's new message stored");
  // A2's program starts again, so that its node's next connection to A1's is a fresh one.
  a2.child.kill("SIGKILL");
  await a2.exited;
  const again = startProgram(join(work, "a2"), names[1]);
  const pageA2Again = await openPage(browserA2, await again.url, "A2 again");
  await call(pageA2Again, "unlock_profile", { masterPassword: PASSWORD }, "A2 unlocks again");
  const status = (await ipcCall(pageA1, "get_app_status", {})).value || {};
  const lan = (status.listen_addresses || []).find((a) => a.startsWith("/ip4/" + process.env.NETNS_LAN_ADDR + "/udp/") && a.endsWith("/quic-v1"));
  check(!!lan, "A1 listens on its LAN address");
  await call(pageA2Again, "connect_peer", { multiaddr: lan + "/p2p/" + alice.peer_id }, "A2's node connects to A1's on the LAN");
  await openChat(pageA1);
  await showsText(pageA1, "while nearby", "A2's message on A1 by the nearby sync");
  check(true, "A1's chat shows A2's new message without a sync pressed");
  await shot(pageA1, "06-a1-nearby-synced");
} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
} finally {
  await endRun(session);
}
process.exit(failures.length === 0 ? 0 : 1);
