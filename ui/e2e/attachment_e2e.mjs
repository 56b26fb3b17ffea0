// Two real programs in two network namespaces, one headless chromium page each: the two become
// contacts through their commands, then everything about the file goes through the interface.
// A attaches a short video in the composer and sends it; A's card shows the poster the page made
// from the video (stored with the checked marker), and the media viewer opens on that poster and
// plays the video from the loopback media server; an image with a caption shows as its
// thumbnail; a recording shows as an audio player; a 9 MiB file goes up in chunks and comes back whole; the own image's menu deletes
// the local copy; the video is forwarded through the forward dialog. B, whose receive settings ask first, sees the video offered and accepts it,
// while a plain file of a kind it denies from Alice shows declined without a question; the
// transfer completes with B's copy equal to A's file, and B's card and viewer show the poster
// B's own page made.
// Screenshots of each step go to the artefact folder.
//
// Run by tests/netns/netns_bench.sh as program 1 (namespace 1, where A and its chromium run),
// with `true` as program 2: B and its chromium are started in namespace 2 with ip netns exec.
//
//   node attachment_e2e.mjs <path to halvo> <artefact folder>
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import {
  chromiumInNamespace,
  endRun,
  ipcCall,
  launchChromium,
  listeningPort,
  twoNamespaceRun,
  waitFor,
} from "./harness.mjs";

const session = twoNamespaceRun("attachment_e2e", "attachment");
const { program, artefacts, names, text, work, check, failures, children, browsers,
  startProgram, shot, openPage, createProfile } = session;

// One command over its own IPC socket of the page's origin; rejects with the command's error.
async function ipc(page, cmd, args) {
  const reply = await ipcCall(page, cmd, args);
  if (!reply.ok) {
    throw new Error(cmd + " failed: " + JSON.stringify(reply.error));
  }
  return reply.value;
}


// A short WebM recorded in the page from a canvas of bright moving colours: a real video that
// the page's own decoder plays, made without any tool outside chromium.
const recordVideo = () => new Promise((resolve, reject) => {
  const canvas = document.createElement("canvas");
  canvas.width = 320;
  canvas.height = 240;
  const g = canvas.getContext("2d");
  let frame = 0;
  const draw = () => {
    g.fillStyle = "hsl(" + ((frame * 7) % 360) + ", 80%, 60%)";
    g.fillRect(0, 0, 320, 240);
    g.fillStyle = "#ffffff";
    g.fillRect(20 + (frame % 200), 90, 80, 60);
    frame++;
  };
  draw();
  const timer = setInterval(draw, 40);
  const recorder = new MediaRecorder(canvas.captureStream(25), { mimeType: "video/webm;codecs=vp8" });
  const parts = [];
  recorder.ondataavailable = (e) => parts.push(e.data);
  recorder.onerror = (e) => reject(new Error(String(e.error)));
  recorder.onstop = async () => {
    clearInterval(timer);
    const bytes = new Uint8Array(await new Blob(parts).arrayBuffer());
    let binary = "";
    for (let i = 0; i < bytes.length; i += 32768) {
      binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
    }
    resolve(btoa(binary));
  };
  recorder.start();
  setTimeout(() => recorder.stop(), 1500);
});


// The card of a complete video shows the poster the page made, stored with the checked marker;
// the viewer opens on that poster and plays the video from the loopback media server.
async function posterAndViewer(page, who, chatId, shotCard, shotPoster, shotPlaying) {
  const messages = await ipc(page, "get_chat_messages_page", { chatId, beforeCreatedAt: null, beforeMessageId: null, limit: 10 });
  // The first complete copy: a forwarded one may still wait for its decision.
  const attachmentId = messages
    .filter((m) => m.attachment?.file_name === "clip.webm" && m.attachment.status === "available")
    .sort((x, y) => (x.display_at < y.display_at ? -1 : 1))[0].attachment.id;
  const poster = await waitFor(page, () => {
    const img = document.querySelector("[data-state=video] .message-attachment-media-button img.message-attachment-media");
    return img && img.src.startsWith("data:image/jpeg;base64,") ? img.src : null;
  }, null, who + "'s poster", 20000);
  check(poster.length > 200, who + "'s card shows a JPEG poster made from the video");
  let stored = null;
  // The poster job runs on a small pool of its own: on a busy machine it may take a while.
  for (let i = 0; i < 300 && !stored; i++) {
    stored = await ipc(page, "get_attachment_poster", { attachmentId });
    if (!stored) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  check(typeof stored === "string" && stored.startsWith("djIA") && poster.endsWith(stored.slice(4)), who + " stored the poster with the checked marker");
  await shot(page, shotCard);

  await page.click("[data-state=video] .message-attachment-media-button");
  await page.waitForSelector(".media-viewer-backdrop[role=dialog] .media-viewer-video-poster", { timeout: 30000 });
  check((await page.getAttribute(".media-viewer-video-poster img", "src")) === poster, who + "'s viewer opens on the card's poster");
  await shot(page, shotPoster);
  await page.click(".media-viewer-video-poster");
  const played = await waitFor(page, () => {
    const v = document.querySelector("video.media-viewer-media");
    return v && v.readyState >= 2 && v.currentTime > 0 ? { src: v.src } : null;
  }, null, who + "'s video playing", 20000);
  check(/^http:\/\/127\.0\.0\.1:\d+\/attachment\/[^?]+\?t=/.test(played.src), who + "'s video plays from the loopback media server");
  await shot(page, shotPlaying);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".media-viewer-backdrop", { state: "detached", timeout: 30000 });
  check(true, "Escape closes " + who + "'s viewer");
}

// A second of a tone recorded in the page, for the audio card.
const recordAudio = () => new Promise((resolve, reject) => {
  const context = new AudioContext();
  const tone = context.createOscillator();
  const sink = context.createMediaStreamDestination();
  tone.connect(sink);
  tone.start();
  const recorder = new MediaRecorder(sink.stream, { mimeType: "audio/webm;codecs=opus" });
  const parts = [];
  recorder.ondataavailable = (e) => parts.push(e.data);
  recorder.onerror = (e) => reject(new Error(String(e.error)));
  recorder.onstop = async () => {
    tone.stop();
    const bytes = new Uint8Array(await new Blob(parts).arrayBuffer());
    let binary = "";
    for (let i = 0; i < bytes.length; i += 32768) {
      binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
    }
    resolve(btoa(binary));
  };
  recorder.start();
  setTimeout(() => recorder.stop(), 1000);
});

// Policy violations fail the run; the poster steps and console errors are printed for the log
// of a failing run and kept in `posterLog` for the checks.
const posterLog = { A: [], B: [] };
const posterWatch = (name) => ({
  failOn: /Content Security Policy/,
  onConsole: (message) => {
    if (/^halvo-media poster /.test(message.text()) || message.type() === "error") {
      console.log(name + " console: " + message.text());
      posterLog[name].push(message.text());
    }
  },
});

const cardState = (page) => page.evaluate(() => document.querySelector("[data-testid=attachment-card]")?.dataset.state ?? "");

try {
  const a = startProgram(join(work, "a"));
  const b = startProgram(join(work, "b"), names[1]);
  const browserA = await launchChromium(chromium);
  browsers.push(browserA);
  const browserB = await launchChromium(chromium, chromiumInNamespace(work, names[1]));
  browsers.push(browserB);
  const pageA = await openPage(browserA, await a.url, "A", posterWatch("A"));
  const pageB = await openPage(browserB, await b.url, "B", posterWatch("B"));
  const alice = await createProfile(pageA, "Alice");
  await createProfile(pageB, "Bob");

  // The two become contacts through their commands; the chat screens' own test covers the
  // interface of that. B's receive settings ask before any file is taken.
  const invite = await ipc(pageA, "generate_invite_string");
  const contactB = await ipc(pageB, "add_contact", { inviteString: invite, displayName: "Alice", source: "pasted" });
  const chatB = await ipc(pageB, "create_direct_chat", { contactId: contactB.local_id });
  let port = null;
  for (let i = 0; i < 150 && port === null; i++) {
    port = listeningPort(a.child.pid);
    if (port === null) {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  await ipc(pageB, "connect_peer", { multiaddr: "/ip4/" + process.env.NETNS_ADDR + "/tcp/" + port + "/p2p/" + alice.peer_id });
  await ipc(pageB, "send_message", { chatId: chatB.id, text: "hello", quotedMessageId: null });
  const end = Date.now() + 40000;
  let request = null;
  while (!request && Date.now() < end) {
    request = (await ipc(pageA, "list_contacts")).find((c) => c.trust_status === "pending");
    if (!request) {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  check(!!request, "A gets B's contact request");
  await ipc(pageA, "accept_contact_request", { contactId: request.local_id });
  await ipc(pageB, "set_attachment_receive_settings", { media: false, other: false });
  // Plain files from Alice are refused on B without asking.
  await ipc(pageB, "set_contact_attachment_denied_kinds", { contactId: contactB.local_id, denied: ["file"] });
  await pageA.reload();
  await pageB.reload();
  await pageA.waitForSelector(".chat-row-button", { timeout: 20000 });
  await pageB.waitForSelector(".chat-row-button", { timeout: 20000 });
  await pageA.click(".chat-row-button");
  await pageB.click(".chat-row-button");
  await pageA.waitForSelector("[data-testid=chat-view] .message-row.inbound", { timeout: 20000 });

  // A attaches the video: the composer shows the chip, Enter sends it with no caption.
  const videoB64 = await pageA.evaluate(recordVideo);
  const video = Buffer.from(videoB64, "base64");
  check(video.length > 1000, "chromium recorded a video of " + video.length + " bytes");
  await pageA.setInputFiles("[data-testid=composer-file-input]", { name: "clip.webm", mimeType: "video/webm", buffer: video });
  await pageA.waitForSelector("[data-testid=composer-attachment-chip]", { timeout: 30000 });
  check((await pageA.textContent("[data-testid=composer-attachment-chip]")).includes("clip.webm"), "A's composer shows the chosen file");
  await shot(pageA, "01-a-file-chosen");
  await pageA.click("[data-testid=composer-input]");
  await pageA.keyboard.press("Enter");
  await waitFor(pageA, () => document.querySelector(".message-row.outbound [data-testid=attachment-card]")?.dataset.state === "video"
    && !document.querySelector(".message-row.outbound[data-message-id^=optimistic-]"), null, "A's stored video message", 20000);
  check(true, "A's optimistic copy is replaced by the stored video message");
  await shot(pageA, "02-a-sent");
  const chatA = (await ipc(pageA, "list_chats")).find((c) => c.chat_type === "direct");
  await posterAndViewer(pageA, "A", chatA.id, "03-a-sent-with-poster", "04-a-viewer-poster", "05-a-viewer-playing");
  // After a reload the stored poster shows at once: no frame is taken from the video again.
  check(posterLog.A.some((line) => line.includes("load-start")), "A's first poster was taken from the video");
  await pageA.reload();
  await pageA.waitForSelector(".chat-row-button", { timeout: 20000 });
  posterLog.A.length = 0;
  await pageA.click(".chat-row-button");
  await pageA.waitForSelector("[data-state=video] img.message-attachment-media", { timeout: 20000 });
  check(!posterLog.A.some((line) => line.includes("load-start")), "after a reload A's poster comes from the store without decoding: " + posterLog.A.join(" | "));

  // An image shows as its thumbnail from the media scheme and opens in the viewer.
  const png = await pageA.screenshot({ clip: { x: 0, y: 0, width: 160, height: 120 } });
  await pageA.setInputFiles("[data-testid=composer-file-input]", { name: "shot.png", mimeType: "image/png", buffer: png });
  await pageA.waitForSelector("[data-testid=composer-attachment-chip]:has-text('shot.png')", { timeout: 30000 });
  await pageA.click("[data-testid=composer-input]");
  await pageA.keyboard.type("a caption");
  await pageA.keyboard.press("Enter");
  const thumb = await waitFor(pageA, () => {
    const img = document.querySelector("[data-state=image] img.message-attachment-media");
    return img && img.complete && img.naturalWidth > 0 ? { src: img.src, width: img.naturalWidth, alt: img.alt } : null;
  }, null, "A's image thumbnail", 20000);
  check(thumb.width === png.readUInt32BE(16) && thumb.alt === "shot.png" && /\/halvo-media\/attachment\//.test(thumb.src),
    "A's image shows from the media scheme: " + JSON.stringify(thumb));
  check([...(await pageA.$$eval(".message-row.outbound .message-text", (n) => n.map((x) => x.textContent)))].includes("a caption"), "the caption shows under the image");
  await pageA.click("[data-state=image] .message-attachment-media-button");
  await pageA.waitForSelector(".media-viewer-backdrop img.media-viewer-media", { timeout: 30000 });
  await shot(pageA, "06-a-image-viewer");
  await pageA.click(".media-viewer-media");
  check((await pageA.$(".media-viewer-backdrop")) !== null, "a click on the image keeps the viewer open");
  await pageA.click(".media-viewer-close");
  await pageA.waitForSelector(".media-viewer-backdrop", { state: "detached", timeout: 30000 });

  // A short recording shows as an audio player that reads its length from the media server.
  const audio = Buffer.from(await pageA.evaluate(recordAudio), "base64");
  await pageA.setInputFiles("[data-testid=composer-file-input]", { name: "voice.webm", mimeType: "audio/webm", buffer: audio });
  await pageA.waitForSelector("[data-testid=composer-attachment-chip]:has-text('voice.webm')", { timeout: 30000 });
  await pageA.click("[data-testid=composer-input]");
  await pageA.keyboard.press("Enter");
  const player = await waitFor(pageA, () => {
    const a = document.querySelector("[data-state=audio] audio");
    return a && a.readyState >= 1 ? { src: a.src, controls: a.controls, preload: a.preload } : null;
  }, null, "A's audio player", 20000);
  check(/^http:\/\/127\.0\.0\.1:\d+\/attachment\/[^?]+\?t=/.test(player.src) && player.controls && player.preload === "metadata",
    "A's audio plays from the loopback media server with controls, metadata first");

  // A file above 8 MiB goes up in chunks behind its optimistic copy; the stored copy is whole.
  const big = Buffer.alloc(9 * 1024 * 1024 + 5);
  for (let i = 0; i < big.length; i += 4096) {
    big.writeUInt32LE((i * 2654435761) >>> 0, i);
  }
  await pageA.setInputFiles("[data-testid=composer-file-input]", { name: "big.bin", mimeType: "", buffer: big });
  await pageA.waitForSelector("[data-testid=composer-attachment-chip]:has-text('big.bin')", { timeout: 30000 });
  await pageA.click("[data-testid=composer-input]");
  await pageA.keyboard.press("Enter");
  const toasts = [];
  const toastWatch = setInterval(() => void pageA.evaluate(() => document.querySelector(".toast")?.textContent ?? "")
    .then((t) => t && !toasts.includes(t) && toasts.push(t)).catch(() => {}), 100);
  await waitFor(pageA, () => {
    const row = [...document.querySelectorAll(".message-row.outbound")].find((r) => r.textContent.includes("big.bin"));
    return row && !row.dataset.messageId.startsWith("optimistic-") ? row.dataset.messageId : null;
  }, null, "A's stored big file", 60000).finally(() => {
    clearInterval(toastWatch);
    if (toasts.length) {
      console.log("A's toasts during the upload: " + toasts.join(" | "));
    }
  });
  const stored = (await ipc(pageA, "get_chat_messages_page", { chatId: chatA.id, beforeCreatedAt: null, beforeMessageId: null, limit: 10 }))
    .filter((m) => m.attachment?.file_name === "big.bin");
  check(stored.length === 1 && stored[0].attachment.size_bytes === big.length && stored[0].attachment.mime_type === "application/octet-stream",
    "the chunked upload stored one message of " + big.length + " bytes");
  const bigBack = await ipc(pageA, "get_attachment_bytes", { attachmentId: stored[0].attachment.id });
  check(Buffer.from(bigBack.bytes_b64, "base64").equals(big), "A's stored copy of the chunked upload is the file");
  check((await pageA.$$(".message-row.outbound")).length === 4, "the chunked upload shows once, not also as the backend's copy");
  await shot(pageA, "07-a-four-sent");

  // The menu of A's own image with a caption offers the text's and the file's actions but not
  // the message's deletion; deleting the local copy turns the card into its deleted form. (The
  // image, because B's decline of big.bin may reach A first and that card then says so.)
  const imageRow = ".message-row.outbound:has([data-state=image])";
  await pageA.click(imageRow + " [data-testid=attachment-card]", { button: "right" });
  const items = await pageA.$$eval(".chat-context-menu .chat-context-menu-item", (n) => n.map((x) => x.textContent));
  // Share only where this browser has a share sheet that takes such a file.
  const sharesImage = await pageA.evaluate(() => typeof navigator.canShare === "function" && navigator.canShare({ files: [new File([], "shot.png", { type: "image/png" })] }));
  const fileActions = ["save", "forward", ...(sharesImage ? ["share"] : []), "resend", "delete"];
  const expected = [...["copy", "quote", "edit"].map((k) => text("messageMenu." + k)), ...fileActions.map((k) => text("attachments." + k))];
  check(JSON.stringify(items) === JSON.stringify(expected), "the menu of an own captioned image: " + items.join(", "));
  await pageA.click(".chat-context-menu >> text=" + text("attachments.delete"));
  await pageA.click(".upload-placeholder .primary.danger");
  const deletedRow = ".message-row.outbound:has-text('shot.png') [data-testid=attachment-card]";
  await pageA.waitForSelector(deletedRow + "[data-state=ended]", { timeout: 30000 });
  check((await pageA.textContent(deletedRow)).includes(text("attachments.fileDeleted")), "A's deleted copy shows as deleted");

  // A forwards the video into the same chat through the forward dialog.
  await pageA.click(".message-row.outbound:has([data-state=video]) .message-attachment-media-button", { button: "right" });
  await pageA.click(".chat-context-menu >> text=" + text("attachments.forward"));
  await pageA.waitForSelector(".forward-dialog .forward-chat-item", { timeout: 30000 });
  check(JSON.stringify(await pageA.$$eval(".forward-chat-item > span:last-child", (n) => n.map((x) => x.textContent))) === JSON.stringify(["Bob"]), "the forward dialog lists Bob's chat");
  await pageA.fill(".forward-search", "nobody");
  check((await pageA.textContent(".forward-dialog .forward-empty")) === text("attachments.forwardNoMatches"), "a search without matches says so");
  await pageA.fill(".forward-search", " BO ");
  await shot(pageA, "08-a-forward-dialog");
  await pageA.click(".forward-chat-item");
  await waitFor(pageA, () => document.querySelectorAll(".message-row.outbound [data-state=video]").length === 2, null, "the forwarded video", 20000);
  check((await pageA.$(".forward-dialog")) === null, "the forwarded video shows in the open chat and the dialog is gone");

  // B's card offers the file and waits for the decision.
  await pageB.waitForSelector(".message-row.inbound [data-testid=attachment-card][data-state=awaiting]", { timeout: 40000 });
  const offer = await pageB.textContent(".message-row.inbound [data-testid=attachment-card]");
  check(offer.includes("clip.webm") && offer.includes(text("attachments.awaitingDecision")) && offer.includes("video/webm"),
    "B's card offers clip.webm and asks: " + offer);
  check((await pageB.$("[data-testid=attachment-card] video, [data-testid=attachment-card] img")) === null, "offered files show no media");
  const bigOnB = ".message-row.inbound:has-text('big.bin') [data-testid=attachment-card]";
  await pageB.waitForSelector(bigOnB, { timeout: 40000 });
  check((await pageB.getAttribute(bigOnB, "data-state")) === "ended" && (await pageB.textContent(bigOnB)).includes(text("attachments.declinedLocal")),
    "B declined the plain file of a denied kind without asking");
  await shot(pageB, "09-b-offered");

  // B accepts; the transfer runs to the end and the card becomes the video.
  const states = new Set();
  const sampler = setInterval(() => void cardState(pageB).then((s) => states.add(s)).catch(() => {}), 50);
  await pageB.click(".attachment-decision-actions >> text=" + text("attachments.accept"));
  await waitFor(pageB, () => document.querySelector("[data-testid=attachment-card]")?.dataset.state === "video", null, "the completed transfer", 60000);
  clearInterval(sampler);
  check(!states.has("ended"), "the card went from the offer to the video without ending: " + [...states].join(", "));
  const message = (await ipc(pageB, "get_chat_messages_page", { chatId: chatB.id, beforeCreatedAt: null, beforeMessageId: null, limit: 10 }))
    .find((m) => m.attachment?.file_name === "clip.webm");
  const bytes = await ipc(pageB, "get_attachment_bytes", { attachmentId: message.attachment.id });
  check(bytes.bytes_b64 === videoB64 && bytes.file_name === "clip.webm", "B's copy has A's bytes");

  // In the browser, Download hands the file to the browser as a download of A's very bytes.
  const sha = (buffer) => createHash("sha256").update(buffer).digest("hex");
  const receivedVideo = ".message-row.inbound:has([data-state=video]) .message-attachment-media-button";
  await pageB.click(receivedVideo, { button: "right" });
  const downloading = pageB.waitForEvent("download", { timeout: 30000 });
  await pageB.click(".chat-context-menu >> text=" + text("attachments.save"));
  const download = await downloading;
  const downloaded = join(work, "downloaded.webm");
  await download.saveAs(downloaded);
  check(download.suggestedFilename() === "clip.webm" && sha(readFileSync(downloaded)) === sha(Buffer.from(videoB64, "base64")),
    "B's Download gives the browser clip.webm with A's bytes (" + download.suggestedFilename() + ")");
  check(!download.url().includes("?t="), "the browser's download list gets no address with the page's token: " + download.url().slice(0, 40));

  // Share is offered only with a share sheet that takes the file; where one is offered but no
  // application opens the file here, it says so; either way no copy is left.
  await pageB.click(receivedVideo, { button: "right" });
  await pageB.waitForSelector(".chat-context-menu", { timeout: 5000 });
  const sharesVideo = await pageB.evaluate(() => typeof navigator.canShare === "function" && navigator.canShare({ files: [new File([], "clip.webm", { type: "video/webm" })] }));
  const shareItem = await pageB.$(".chat-context-menu >> text=" + text("attachments.share"));
  check(Boolean(shareItem) === sharesVideo, "Share is offered exactly when the browser can share the file (" + sharesVideo + ")");
  if (shareItem) {
    await shareItem.click();
    const shareToast = await waitFor(pageB, () => document.querySelector(".toast")?.textContent || "", null, "B's share toast", 30000);
    check(shareToast === text("attachments.shareFailed"), "a share that fails says so: " + shareToast);
  } else {
    await pageB.keyboard.press("Escape");
  }
  const copies = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        walk(path);
      } else if (dir.endsWith("/shared")) {
        copies.push(path);
      }
    }
  };
  walk(join(work, "b"));
  check(copies.length === 0, "a failed share leaves no decrypted copy: " + copies.join(", "));

  await posterAndViewer(pageB, "B", chatB.id, "10-b-received-with-poster", "11-b-viewer-poster", "12-b-viewer-playing");
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  await endRun(session);
}
console.log("screenshots in " + artefacts);
process.exit(failures.length === 0 ? 0 : 1);
