// A voice call between two real programs in two network namespaces, one headless chromium page
// each (chromium's fake microphone), driven through the interface: A presses the chat header's
// call button, B's overlay rings, B answers, both overlays reach "On the call" and B's received
// audio grows; A ends the call, B shows the short "Call ended" panel, and both call logs hold
// the call (A "hangup_local", B "hangup_remote"). Then a second call that B lets ring ends
// "no_answer" on both sides after A's 90 s timeout (on a clock the test moves). Screenshots of
// each step go to the artefact folder.
//
// Run by tests/netns/netns_bench.sh as program 1 (namespace 1, where A and its chromium run),
// with `true` as program 2: B and its chromium are started in namespace 2 with ip netns exec.
// Exits 77 (skipped) while the program has no call commands.
//
//   node call_screen_e2e.mjs <path to halvo> <artefact folder>
import { join } from "node:path";
import { chromium } from "playwright-core";
import {
  chromiumInNamespace,
  chromiumPath,
  endRun,
  ipcCall,
  listeningPort,
  startServe,
  twoNamespaceRun,
  waitFor,
} from "./harness.mjs";

const SKIP = 77;
const session = twoNamespaceRun("call_screen_e2e", "call");
const { program, artefacts, names, text, work, check, failures, children, browsers } = session;
// Connecting two namespaces and a WebRTC connection can take long on a loaded machine.
const LONG = 60000;

function launch(executablePath) {
  return chromium.launch({
    executablePath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
      "--autoplay-policy=no-user-gesture-required"],
  });
}

// The page's peer connections are kept where the check can read their statistics.
const keepConnections = () => {
  const Original = window.RTCPeerConnection;
  const kept = [];
  Object.defineProperty(window, "__halvoPeers", { value: kept });
  window.RTCPeerConnection = function (...args) {
    const pc = new Original(...args);
    kept.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Original.prototype;
};

// Audio packets received by the page's newest peer connection.
const inboundPackets = (page) =>
  page.evaluate(async () => {
    const pc = window.__halvoPeers[window.__halvoPeers.length - 1];
    let packets = 0;
    (await pc.getStats()).forEach((r) => {
      if (r.type === "inbound-rtp" && r.kind === "audio") packets = r.packetsReceived || 0;
    });
    return packets;
  });

async function openPage(browser, url, name) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  await context.grantPermissions(["microphone"]);
  await context.addInitScript(keepConnections);
  const page = await context.newPage();
  page.on("pageerror", (error) => failures.push(name + " page error: " + String(error)));
  await page.goto(url);
  return page;
}

async function createProfile(page, name) {
  await page.waitForSelector(".auth-create-title", { timeout: 20000 });
  const made = await ipcCall(page, "create_local_profile", { displayName: name, masterPassword: "correct horse battery", uiLocale: "en" });
  check(made.ok, name + " creates a profile");
  return made.value;
}

// Records in the page whether `selector` ever shows `expected`, for texts that show briefly.
const watchText = (page, selector, expected, flag) =>
  page.evaluate(([sel, want, name]) => {
    new MutationObserver(() => {
      if ([...document.querySelectorAll(sel)].some((n) => n.textContent === want)) window[name] = true;
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  }, [selector, expected, flag]);

const shot = (page, name) => page.screenshot({ path: join(artefacts, name + ".png") });
const ok = (reply, what) => {
  check(reply.ok, what + (reply.ok ? "" : " (" + JSON.stringify(reply.error) + ")"));
  return reply.value;
};
const phaseOf = (page) => page.evaluate(() => document.querySelector(".call-panel")?.dataset.phase ?? "");

let code = 0;
try {
  const a = startServe(program, { dataDir: join(work, "a"), home: work });
  children.push(a.child);
  const b = startServe(program, { dataDir: join(work, "b"), home: work, netns: names[1] });
  children.push(b.child);
  const browserA = await launch(chromiumPath);
  browsers.push(browserA);
  const browserB = await launch(chromiumInNamespace(work, names[1]));
  browsers.push(browserB);
  const pageA = await openPage(browserA, await a.url, "A");
  const pageB = await openPage(browserB, await b.url, "B");
  const alice = await createProfile(pageA, "Alice");
  const bob = await createProfile(pageB, "Bob");

  // Without the call commands there is nothing to run yet.
  const probe = await ipcCall(pageA, "start_call", { chatId: "none", peerPublicKey: "none", offerSdp: "" });
  const probeText = JSON.stringify(probe.error ?? "");
  if (!probe.ok && /unknown command|command start_call not found/i.test(probeText)) {
    console.log("SKIP: the program has no call commands yet (start_call answers " + probeText + ")");
    code = SKIP;
    throw null;
  }

  // The two become verified contacts with a direct chat: B adds A's invite, B's first message
  // brings A the request, A accepts, and each trusts the other.
  const invite = ok(await ipcCall(pageA, "generate_invite_string", {}), "A makes an invite");
  const aliceOnB = ok(await ipcCall(pageB, "add_contact", { inviteString: invite, displayName: "Alice", source: "pasted" }), "B adds A");
  const chatB = ok(await ipcCall(pageB, "create_direct_chat", { contactId: aliceOnB.local_id ?? aliceOnB }), "B opens the chat");
  let port = null;
  for (let i = 0; i < 100 && port === null; i++) {
    port = listeningPort(a.child.pid);
    if (port === null) {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  ok(await ipcCall(pageB, "connect_peer", { multiaddr: "/ip4/" + process.env.NETNS_ADDR + "/tcp/" + port + "/p2p/" + alice.peer_id }), "B's node connects to A's");
  ok(await ipcCall(pageB, "send_message", { chatId: chatB.id, text: "hello", quotedMessageId: null }), "B writes to A");
  const bobOnA = await waitFor(pageA, async () => {
    const socket = new WebSocket("ws://" + location.host + "/ipc");
    const reply = await new Promise((resolve) => {
      socket.onopen = () => socket.send(JSON.stringify({ id: 1, cmd: "list_contacts", args: {} }));
      socket.onmessage = (m) => resolve(JSON.parse(m.data));
      socket.onerror = () => resolve(null);
    });
    socket.close();
    return reply?.ok ? reply.value.find((c) => !c.is_self && c.trust_status === "pending") ?? null : null;
  }, null, "B's request on A", LONG);
  ok(await ipcCall(pageA, "accept_contact_request", { contactId: bobOnA.local_id }), "A accepts B");
  ok(await ipcCall(pageA, "verify_contact", { contactId: bobOnA.local_id }), "A trusts B");
  ok(await ipcCall(pageB, "verify_contact", { contactId: aliceOnB.local_id ?? aliceOnB }), "B trusts A");
  ok(await ipcCall(pageA, "create_direct_chat", { contactId: bobOnA.local_id }), "A has the chat");

  for (const page of [pageA, pageB]) {
    await page.reload();
    await page.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
    await page.click(".chat-row-button");
    await page.waitForSelector("[data-testid=chat-view]", { timeout: 15000 });
  }
  await waitFor(pageA, (title) => {
    const button = document.querySelector(".chat-header-call-btn");
    return button && !button.disabled && button.getAttribute("title") === title;
  }, text("chat.voiceCall"), "A's call button ready", LONG);
  await shot(pageA, "01-a-chat-call-button");

  // A calls; B rings and answers.
  await pageA.click(".chat-header-call-btn");
  await pageA.waitForSelector("[data-testid=call-overlay] .call-panel", { timeout: 15000 });
  await shot(pageA, "02-a-calling");
  await pageB.waitForSelector("[data-testid=call-overlay] [data-action=answer]", { timeout: LONG });
  check((await pageB.textContent(".call-state-label")) === text("calls.incoming"), "B's overlay shows the incoming call");
  check((await pageB.textContent("#call-overlay-title")) === "Alice", "B's overlay names the caller");
  await shot(pageB, "03-b-ringing");
  await pageB.click("[data-action=answer]");
  await waitFor(pageB, () => document.querySelector(".call-panel")?.dataset.phase === "connected", null, "B on the call", LONG);
  await waitFor(pageA, () => document.querySelector(".call-panel")?.dataset.phase === "connected", null, "A on the call", LONG);
  check(true, "both overlays reach the connected phase");
  await shot(pageA, "04-a-connected");
  await shot(pageB, "05-b-connected");

  // Audio flows both ways: the received packets keep growing while the call is on.
  check((await ipcCall(pageB, "get_current_call", {})).value?.state === "connected", "B's backend holds the connected call");
  for (const [page, who] of [[pageA, "A"], [pageB, "B"]]) {
    const first = await inboundPackets(page);
    await waitFor(page, async (before) => {
      const pc = window.__halvoPeers[window.__halvoPeers.length - 1];
      let packets = 0;
      (await pc.getStats()).forEach((r) => {
        if (r.type === "inbound-rtp" && r.kind === "audio") packets = r.packetsReceived || 0;
      });
      return packets > before + 20;
    }, first, who + "'s received audio", LONG);
    check(true, who + " receives the other's audio");
  }
  check((await phaseOf(pageA)) === "connected", "A stays connected");

  // A ends the call; B shows the ended panel (for 1.5 s, so a watcher in the page records it);
  // both logs hold the call.
  await watchText(pageB, ".call-state-label", text("calls.result.ended"), "__sawEndedPanel");
  await pageA.click("[data-action=end]");
  await pageA.waitForSelector("[data-testid=call-overlay]", { state: "detached", timeout: 15000 });
  await waitFor(pageB, () => window.__sawEndedPanel === true, null, "B's ended panel", LONG);
  check(true, "B shows the call ended panel");
  await shot(pageB, "06-b-call-ended");
  await pageB.waitForSelector("[data-testid=call-overlay]", { state: "detached", timeout: 15000 });
  const logA = ok(await ipcCall(pageA, "list_call_log", { chatId: (await ipcCall(pageA, "list_chats", {})).value.find((c) => c.chat_type === "direct").id, limit: 10 }), "A's call log");
  const logB = ok(await ipcCall(pageB, "list_call_log", { chatId: chatB.id, limit: 10 }), "B's call log");
  check(logA?.[0]?.end_reason === "hangup_local" && logA[0].direction === "outbound", "A's log: an outbound call A hung up");
  check(logB?.[0]?.end_reason === "hangup_remote" && logB[0].direction === "inbound", "B's log: an inbound call the peer hung up");
  check(logA?.[0]?.call_id === logB?.[0]?.call_id, "both logs name the same call");

  // A calls again from a page whose clock the test moves, and B lets it ring: 90 s later on
  // A's clock A's overlay gives up, both logs say "no_answer" and A says the peer is not
  // answering.
  await pageA.close();
  const contextA2 = await browserA.newContext({ viewport: { width: 1180, height: 760 } });
  await contextA2.grantPermissions(["microphone"]);
  await contextA2.clock.install();
  const pageA2 = await contextA2.newPage();
  pageA2.on("pageerror", (error) => failures.push("A2 page error: " + String(error)));
  await pageA2.goto(await a.url);
  await pageA2.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
  await pageA2.click(".chat-row-button");
  await waitFor(pageA2, (title) => document.querySelector(".chat-header-call-btn:not([disabled])")?.getAttribute("title") === title,
    text("chat.voiceCall"), "A's call button ready again", LONG);
  await watchText(pageA2, ".call-toast", text("calls.result.noAnswer"), "__sawNoAnswer");
  await pageA2.click(".chat-header-call-btn");
  await pageB.waitForSelector("[data-testid=call-overlay] [data-action=answer]", { timeout: LONG });
  check(true, "B rings for the second call");
  await contextA2.clock.fastForward(90000);
  await waitFor(pageA2, () => window.__sawNoAnswer === true, null, "A's no-answer toast", LONG);
  check(true, "A tells that the peer is not answering");
  await pageB.waitForSelector("[data-testid=call-overlay]", { state: "detached", timeout: LONG });
  check(true, "B stops ringing");
  const chatA = (await ipcCall(pageA2, "list_chats", {})).value.find((c) => c.chat_type === "direct").id;
  const missedA = ok(await ipcCall(pageA2, "list_call_log", { chatId: chatA, limit: 10 }), "A's call log again");
  const missedB = ok(await ipcCall(pageB, "list_call_log", { chatId: chatB.id, limit: 10 }), "B's call log again");
  check(missedA?.[0]?.end_reason === "no_answer" && missedA[0].direction === "outbound", "A's log: the unanswered call");
  check(missedB?.[0]?.end_reason === "no_answer" && missedB[0].call_id === missedA?.[0]?.call_id, "B's log: the same unanswered call");
  void bob;
} catch (error) {
  if (error !== null) {
    failures.push(String(error));
    console.error(error);
  }
} finally {
  await endRun(session);
}
if (code === SKIP) {
  process.exit(SKIP);
}
console.log("screenshots in " + artefacts);
process.exit(failures.length === 0 ? 0 : 1);
