// Profile cards and avatars between two real programs in two network namespaces, one headless
// chromium page each. The contact is made over the commands (invite, first message, accept);
// the rest goes through the interface: while B is not yet verified, A's photo and card reach
// B's page not at all. Once both sides verify, A picks a camera-sized photo in the own profile
// and fills a card with a link every contact may see and one only favourites may see; B's chat
// list, chat header, A's message row and contact profile show A's photo and the card with the
// first link only.
// A removes the photo and B's page shows A's initial again. Screenshots go to the artefact
// folder.
//
// Run by tests/netns/netns_bench.sh as program 1 (namespace 1, where A and its chromium run),
// with `true` as program 2: B and its chromium are started in namespace 2 with ip netns exec.
//
//   node profile_cards_e2e.mjs <path to halvo> <artefact folder>
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { chromiumInNamespace, endRun, ipcCall, launchChromium, listeningPort, twoNamespaceRun, waitFor } from "./harness.mjs";

const session = twoNamespaceRun("profile_cards_e2e", "cards");
const { program, artefacts, names, work, check, failures, children, browsers,
  startProgram, shot, openPage, createProfile } = session;
const ABOUT = "Alice, who takes photos";
const SHARED_URL = "https://example.org/alice";
const FAVOURITES_URL = "https://example.org/alice-private";

// A camera-sized JPEG (3000 x 2000, noise over a gradient so it does not compress to nothing),
// drawn by the page's own canvas and written to a file for the file chooser.
async function cameraPhoto(page) {
  const base64 = await page.evaluate(async () => {
    const canvas = document.createElement("canvas");
    canvas.width = 3000;
    canvas.height = 2000;
    const context = canvas.getContext("2d");
    const gradient = context.createLinearGradient(0, 0, 3000, 2000);
    gradient.addColorStop(0, "#c0392b");
    gradient.addColorStop(1, "#2980b9");
    context.fillStyle = gradient;
    context.fillRect(0, 0, 3000, 2000);
    const noise = context.getImageData(0, 0, 3000, 2000);
    let seed = 7;
    for (let i = 0; i < noise.data.length; i += 4) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      noise.data[i] = (noise.data[i] + (seed & 63)) & 255;
      noise.data[i + 1] = (noise.data[i + 1] + ((seed >> 8) & 63)) & 255;
    }
    context.putImageData(noise, 0, 0);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.92));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  });
  const path = join(work, "camera-photo.jpg");
  writeFileSync(path, Buffer.from(base64, "base64"));
  return { path, bytes: Buffer.from(base64, "base64").length };
}

// What B's page shows of A: the photo (or the initial) in the chat list row and the chat header.
const shownOfAlice = () => {
  const row = document.querySelector(".chat-row-button .avatar");
  const header = document.querySelector(".chat-header-avatar");
  return {
    rowPhoto: row?.querySelector("img")?.getAttribute("src")?.startsWith("data:image/jpeg;base64,") ?? false,
    rowText: row?.textContent ?? "",
    headerPhoto: (header?.querySelector("img") ?? null) !== null,
  };
};

let current = null;
try {
  const a = startProgram(join(work, "a"));
  const b = startProgram(join(work, "b"), names[1]);
  const browserA = await launchChromium(chromium);
  browsers.push(browserA);
  const browserB = await launchChromium(chromium, chromiumInNamespace(work, names[1]));
  browsers.push(browserB);
  const tall = { viewport: { width: 1180, height: 800 } };
  const pageA = await openPage(browserA, await a.url, "A", tall);
  const pageB = await openPage(browserB, await b.url, "B", tall);
  current = pageA;
  const alice = await createProfile(pageA, "Alice");
  await createProfile(pageB, "Bob");

  // B adds A from A's invite and writes first; A accepts. Neither has verified the other.
  const invite = (await ipcCall(pageA, "generate_invite_string", {})).value;
  const added = await ipcCall(pageB, "add_contact", { inviteString: invite, displayName: "" });
  check(added.ok, "B adds A from A's invite");
  const bChat = (await ipcCall(pageB, "create_direct_chat", { contactId: added.value.local_id })).value;
  let port = null;
  for (let i = 0; i < 50 && port === null; i++) {
    port = listeningPort(a.child.pid);
    if (port === null) {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  const dial = await ipcCall(pageB, "connect_peer", { multiaddr: "/ip4/" + process.env.NETNS_ADDR + "/tcp/" + port + "/p2p/" + alice.peer_id });
  check(dial.ok, "B's node connects to A's");
  check((await ipcCall(pageB, "send_message", { chatId: bChat.id, text: "hello Alice" })).ok, "B writes first");
  let pending = null;
  for (let i = 0; i < 200 && pending === null; i++) {
    const listed = await ipcCall(pageA, "list_contacts", {});
    pending = (listed.value || []).find((c) => c.trust_status === "pending") ?? null;
    if (pending === null) {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  check(pending !== null, "B's first message brings A the request");
  check((await ipcCall(pageA, "accept_contact_request", { contactId: pending.local_id })).ok, "A accepts B");

  // A sets a photo and a card while B is not verified: B's page gets neither. A message from A
  // after both marks the point by which a push would have come.
  const photo = await cameraPhoto(pageA);
  check(photo.bytes > 500000, "the test photo is camera-sized: " + photo.bytes + " bytes");
  await pageA.click(".hamburger");
  await pageA.click("[data-testid=menu-profile]");
  await pageA.waitForSelector("[data-testid=profile-photo-editor]", { timeout: 10000 });
  await pageA.setInputFiles("[data-testid=profile-photo-input]", photo.path);
  await pageA.waitForSelector("[data-testid=settings-profile] .avatar-photo img", { timeout: 20000 });
  check(true, "A's own profile shows the chosen photo");
  await pageA.fill("[data-testid=card-about]", ABOUT);
  await pageA.click("[data-testid=card-add-link]");
  await pageA.click("[data-testid=card-add-link]");
  const links = pageA.locator("[data-testid=card-link]");
  await links.nth(0).locator("[data-testid=card-link-url]").fill(SHARED_URL);
  await links.nth(0).locator("[data-testid=card-link-label]").fill("shared");
  await links.nth(1).locator("[data-testid=card-link-url]").fill(FAVOURITES_URL);
  await links.nth(1).locator("[data-testid=card-link-label]").fill("favourites");
  await links.nth(1).locator("select").last().selectOption("favorites_only");
  await pageA.click("[data-testid=card-save]");
  // Saved, the button is disabled again until the next edit.
  await waitFor(pageA, () => document.querySelector("[data-testid=card-save]")?.disabled === true, null, "the card saved", 10000);
  const own = await ipcCall(pageA, "get_my_profile", {});
  check(own.ok && JSON.stringify(own.value).includes(FAVOURITES_URL) && own.value.avatar_jpeg_base64,
    "A's own profile holds the photo and both links");
  await shot(pageA, "01-a-own-card-and-photo");

  const aChat = (await ipcCall(pageA, "list_chats", {})).value[0];
  check((await ipcCall(pageA, "send_message", { chatId: aChat.id, text: "a photo is set" })).ok, "A writes to B");
  await pageB.click(".chat-row-button");
  await pageB.waitForSelector("[data-testid=chat-view] .message-row.inbound", { timeout: 30000 });
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const before = await pageB.evaluate(shownOfAlice);
  const bContact = (await ipcCall(pageB, "list_contacts", {})).value[0];
  check(!before.rowPhoto && !before.headerPhoto && before.rowText === "A" && !bContact.peer_avatar_jpeg_base64 && !bContact.peer_profile_extensions,
    "B, not yet verified by A, has neither A's photo nor A's card: " + JSON.stringify(before));
  await shot(pageB, "02-b-unverified-sees-initial");

  // Both verify: A's photo and the card reach B.
  check((await ipcCall(pageA, "verify_contact", { contactId: pending.local_id })).ok, "A verifies B");
  check((await ipcCall(pageB, "verify_contact", { contactId: added.value.local_id })).ok, "B verifies A");
  current = pageB;
  await waitFor(pageB, () => document.querySelector(".chat-row-button .avatar img") && document.querySelector(".chat-header-avatar img"),
    null, "A's photo in B's chat list and header", 30000);
  check(true, "B's chat list row and chat header show A's photo");
  // And A's message row, at the start of A's run, shows the same photo rather than the letter.
  await waitFor(pageB, () => document.querySelector("[data-testid=chat-view] .message-row.inbound .message-avatar img")?.getAttribute("src")
    === document.querySelector(".chat-header-avatar img")?.getAttribute("src"), null, "A's photo beside A's message", 30000);
  check(true, "B's message rows show A's photo at the start of A's run");
  await shot(pageB, "03-b-shows-a-photo");
  await pageB.click(".chat-header-menu-btn");
  await pageB.click(".chat-header-menu [data-action=profile]");
  await pageB.waitForSelector(".contact-profile-dialog", { timeout: 5000 });
  await waitFor(pageB, (about) => document.querySelector(".contact-profile-dialog")?.textContent.includes(about), ABOUT, "A's card in B's contact profile", 30000);
  const dialog = await pageB.evaluate(() => ({
    hrefs: [...document.querySelectorAll(".contact-profile-dialog .contact-profile-fields a")].map((n) => n.getAttribute("href")),
    text: document.querySelector(".contact-profile-dialog").textContent,
    photo: document.querySelector(".contact-profile-dialog .contact-profile-avatar img") !== null,
  }));
  check(dialog.photo, "B's contact profile shows A's photo");
  check(dialog.hrefs.includes(SHARED_URL) && !dialog.text.includes(FAVOURITES_URL),
    "B's contact profile shows the link every contact may see and not the favourites' one: " + JSON.stringify(dialog.hrefs));
  await pageB.waitForTimeout(400);  // the dialog's fade-in
  await shot(pageB, "04-b-contact-profile-card");
  await pageB.keyboard.press("Escape");
  const stored = (await ipcCall(pageB, "list_contacts", {})).value[0];
  check(!JSON.stringify(stored.peer_profile_extensions).includes(FAVOURITES_URL), "B's store holds no favourites-only link of A");

  // A removes the photo: B's page shows the initial again; the card stays.
  current = pageA;
  await pageA.click("[data-testid=profile-photo-remove]");
  await pageA.waitForSelector("[data-testid=settings-profile] .avatar-photo img", { state: "detached", timeout: 10000 });
  current = pageB;
  await waitFor(pageB, () => {
    const row = document.querySelector(".chat-row-button .avatar");
    const header = document.querySelector(".chat-header-avatar");
    const message = document.querySelector("[data-testid=chat-view] .message-row.inbound .message-avatar");
    return row && header && !row.querySelector("img") && !header.querySelector("img") && row.textContent === "A"
      && message && !message.querySelector("img") && message.textContent === "A";
  }, null, "A's initial again on B's page", 30000);
  check(true, "once A removes the photo, B's chat list, header and message row show A's initial");
  const after = (await ipcCall(pageB, "list_contacts", {})).value[0];
  check(JSON.stringify(after.peer_profile_extensions).includes(ABOUT), "A's card stays on B's side");
  await shot(pageB, "05-b-initial-again");
} catch (error) {
  failures.push(String(error && error.stack ? error.stack : error));
  console.error(error);
  await current?.screenshot({ path: join(artefacts, "failure.png") }).catch(() => {});
} finally {
  await endRun(session);
}
if (failures.length > 0) {
  console.error(failures.length + " failure(s):\n" + failures.join("\n"));
  process.exit(1);
}
console.log("profile cards: every check passed");
