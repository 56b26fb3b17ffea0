// A voice call between two real programs in two network namespaces, one headless chromium page
// each, driven through the interface. Each page's microphone is chromium's fake capture of an
// espeak-ng sentence of its own. A presses the chat header's call button, B's overlay rings, B
// answers, both overlays reach "On the call", audio keeps arriving both ways and each side hears
// the other's sentence (loudness and envelope correlation measured by sox through
// call_audio_tool); A ends the call, B shows the short "Call ended" panel, and both call logs
// hold the call (A "hangup_local", B "hangup_remote"). Then a second call that B lets ring ends
// "no_answer" on both sides after A's 90 s timeout (on a clock the test moves). Last, a call to
// B while B's program is stopped: the offer waits in B's live-call mailbox at a helper node H
// (the helper-node fixture, in A's namespace), B's program starts again after the offer's 30 s
// lifetime, B unlocks in its page, drains H, and its page gets the missed call (an inbound
// "no_answer" row in "call-state-changed" and in its call log) without ringing. Screenshots of
// each step go to the artefact folder.
//
// Run by tests/netns/netns_bench.sh as program 1 (namespace 1, where A and its chromium run),
// with `true` as program 2: B and its chromium are started in namespace 2 with ip netns exec.
// Exits 77 (skipped) while the program has no call commands.
//
//   node call_screen_e2e.mjs <path to halvo> <artefact folder> <call_audio_tool>
//        <helper-node fixture folder>
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { endRun, ipcCall, startServe, twoNamespaceRun, waitFor } from "./harness.mjs";
import { LONG, windowCallKit } from "./window_call_sides.mjs";

const SKIP = 77;
const session = twoNamespaceRun("call_screen_e2e", "call");
const { program, artefacts, names, text, work, check, failures, children, browsers } = session;
const [audioTool, helperFixture] = process.argv.slice(4);
if (!helperFixture) {
  console.error("usage: call_screen_e2e.mjs <halvo> <artefacts> <call_audio_tool> <helper-node fixture folder>");
  process.exit(2);
}
// The live-call mailbox keeps an offer for 30 s; one drained later is a missed call.
const OFFER_LIFETIME_MS = 30000;
const { PageSide, ok, phaseOf, createProfile, meet, openChat, directChatId, speeches, talk, checkSound } =
  windowCallKit({ chromium, program, audioTool, work, artefacts, check, failures, browsers, text });

// Records in the page whether `selector` ever shows `expected`, for texts that show briefly.
const watchText = (page, selector, expected, flag) =>
  page.evaluate(([sel, want, name]) => {
    new MutationObserver(() => {
      if ([...document.querySelectorAll(sel)].some((n) => n.textContent === want)) window[name] = true;
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  }, [selector, expected, flag]);

const shot = (page, name) => page.screenshot({ path: join(artefacts, name + ".png") });

// The helper node H (its mailbox, relay, identify) in this namespace, its output kept by line.
function startHelper(listen) {
  const child = spawn(process.execPath, ["--import", "./polyfill.mjs", "helper_node.mjs", listen],
    { cwd: helperFixture, stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  createInterface({ input: child.stdout }).on("line", (line) => lines.push(line));
  // The first line matching `pattern` within `ms`, and when it came.
  const line = async (pattern, what, ms = LONG) => {
    const end = Date.now() + ms;
    for (;;) {
      const hit = lines.find((l) => pattern.test(l));
      if (hit) return { text: hit, at: Date.now() };
      if (Date.now() > end) throw new Error("H: no " + what + " within " + ms + " ms");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  return { child, lines, line };
}

let code = 0;
try {
  const speech = speeches();
  const a = new PageSide("A", join(work, "a"), null, speech.A.file);
  children.push(a.child);
  const b = new PageSide("B", join(work, "b"), names[1], speech.B.file);
  children.push(b.child);
  await a.open();
  await b.open();
  const alice = await createProfile(a, "Alice");
  const bob = await createProfile(b, "Bob");
  a.peerId = alice.peer_id;
  const pageA = a.page;
  const pageB = b.page;

  // Without the call commands there is nothing to run yet.
  const probe = await ipcCall(pageA, "start_call", { chatId: "none", peerPublicKey: "none", offerSdp: "" });
  const probeText = JSON.stringify(probe.error ?? "");
  if (!probe.ok && /unknown command|command start_call not found/i.test(probeText)) {
    console.log("SKIP: the program has no call commands yet (start_call answers " + probeText + ")");
    code = SKIP;
    throw null;
  }

  // The two become verified contacts with a direct chat and open it.
  await meet(a, b);
  for (const side of [a, b]) await openChat(side);
  const chatB = { id: await directChatId(b) };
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

  // Audio flows both ways while the call is on, and each hears the other's sentence. The pages'
  // recordings are taken before the hang-up closes their connections.
  check((await ipcCall(pageB, "get_current_call", {})).value?.state === "connected", "B's backend holds the connected call");
  await talk(a, b, "a-calls-b");
  check((await phaseOf(a)) === "connected" && (await phaseOf(b)) === "connected", "both stay connected");
  const heardA = join(work, "A-heard.raw");
  const heardB = join(work, "B-heard.raw");
  await a.takeHeard(heardA);
  await b.takeHeard(heardB);

  // A ends the call; B shows the ended panel (for 1.5 s, so a watcher in the page records it);
  // both logs hold the call.
  await watchText(pageB, ".call-state-label", text("calls.result.ended"), "__sawEndedPanel");
  await pageA.click("[data-action=end]");
  await pageA.waitForSelector("[data-testid=call-overlay]", { state: "detached", timeout: 15000 });
  await waitFor(pageB, () => window.__sawEndedPanel === true, null, "B's ended panel", LONG);
  check(true, "B shows the call ended panel");
  await shot(pageB, "06-b-call-ended");
  await pageB.waitForSelector("[data-testid=call-overlay]", { state: "detached", timeout: 15000 });
  checkSound("a-calls-b", "A", heardA, a.heardFormat, speech.B.once, speech.A.once);
  checkSound("a-calls-b", "B", heardB, b.heardFormat, speech.A.once, speech.B.once);
  const logA = ok(await ipcCall(pageA, "list_call_log", { chatId: (await ipcCall(pageA, "list_chats", {})).value.find((c) => c.chat_type === "direct").id, limit: 10 }), "A's call log");
  const logB = ok(await ipcCall(pageB, "list_call_log", { chatId: chatB.id, limit: 10 }), "B's call log");
  check(logA?.[0]?.end_reason === "hangup_local" && logA[0].direction === "outbound", "A's log: an outbound call A hung up");
  check(logB?.[0]?.end_reason === "hangup_remote" && logB[0].direction === "inbound", "B's log: an inbound call the peer hung up");
  check(logA?.[0]?.call_id === logB?.[0]?.call_id, "both logs name the same call");

  // A calls again from a page whose clock the test moves, and B lets it ring: 90 s later on
  // A's clock A's overlay gives up, both logs say "no_answer" and A says the peer is not
  // answering.
  await pageA.close();
  const contextA2 = await a.browser.newContext({ viewport: { width: 1180, height: 760 } });
  await contextA2.grantPermissions(["microphone"]);
  await contextA2.clock.install();
  const pageA2 = await contextA2.newPage();
  pageA2.on("pageerror", (error) => failures.push("A2 page error: " + String(error)));
  await pageA2.goto(await a.serve.url);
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

  // Both store H as a bootstrap node (its TCP address and its HTTPS mailbox endpoint); A's node
  // reloads its helpers and connects to H, B's takes H at its next start.
  const helper = startHelper("/ip4/" + process.env.NETNS_ADDR + "/tcp/4001");
  children.push(helper.child);
  const hAddr = (await helper.line(/^HELPER /, "listen line", 20000)).text.slice(7);
  const hId = hAddr.split("/p2p/")[1];
  for (const [page, who] of [[pageA2, "A"], [pageB, "B"]]) {
    for (const multiaddr of [hAddr, "/ip4/" + process.env.NETNS_ADDR + "/tcp/4443/wss/p2p/" + hId]) {
      ok(await ipcCall(page, "add_bootstrap_node", { multiaddr, trustLevel: "user_added" }), who + " stores H " + multiaddr);
    }
  }
  ok(await ipcCall(pageA2, "notify_app_resumed", {}), "A's node reloads its helper nodes");
  await helper.line(new RegExp("^CONNECTED " + alice.peer_id + "$"), "connection from A");
  check(true, "A connects to H");
  // A takes H as a mailbox host once identify has shown it serves the mailbox protocol; its
  // first drain of H says so. Before that the offer would go to another stored helper.
  await helper.line(new RegExp("^MAILBOX GET " + alice.peer_id + " "), "drain by A");
  check(true, "A drains H");

  // B's program stops; A calls it: the offer goes to B's live-call mailbox at H.
  b.child.kill("SIGTERM");
  await b.serve.exited;
  check(true, "B's program stops");
  await waitFor(pageA2, (title) => document.querySelector(".chat-header-call-btn:not([disabled])")?.getAttribute("title") === title,
    text("chat.voiceCall"), "A's call button ready for the offline call", LONG);
  await pageA2.click(".chat-header-call-btn");
  const offline = await waitFor(pageA2, async () => {
    const socket = new WebSocket("ws://" + location.host + "/ipc" + location.search);
    const reply = await new Promise((resolve) => {
      socket.onopen = () => socket.send(JSON.stringify({ id: 1, cmd: "get_current_call", args: {} }));
      socket.onmessage = (m) => resolve(JSON.parse(m.data));
      socket.onerror = () => resolve(null);
    });
    socket.close();
    return reply?.ok && reply.value ? reply.value.call_id : null;
  }, null, "A's call to the stopped B", LONG);
  const put = await helper.line(new RegExp("^MAILBOX PUT message " + bob.peer_id + " " + offline + "$"), "offer for B");
  check(true, "H keeps A's offer for B");
  await shot(pageA2, "07-a-calls-offline-b");
  if (await pageA2.$("[data-testid=call-overlay] [data-action=end]")) {
    await pageA2.click("[data-testid=call-overlay] [data-action=end]");
  }
  await pageA2.waitForSelector("[data-testid=call-overlay]", { state: "detached", timeout: LONG });

  // Past the offer's lifetime B's program starts again and B unlocks in its page; its node
  // drains H, and the page hears of the missed call and does not ring.
  const wait = put.at + OFFER_LIFETIME_MS + 1000 - Date.now();
  if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
  const b2 = startServe(program, { dataDir: join(work, "b"), home: work, netns: names[1] });
  children.push(b2.child);
  await pageB.goto(await b2.url);
  // The data folder also holds the empty profile the first start made, so the selector comes
  // first.
  await pageB.waitForSelector(".profile-selector-row", { timeout: 30000 });
  await pageB.click(".profile-selector-row >> text=Bob");
  await pageB.waitForSelector("#auth-password", { timeout: 15000 });
  await b.watchEvents();
  await shot(pageB, "08-b-unlock");
  await pageB.fill("#auth-password", "correct horse battery");
  await pageB.keyboard.press("Enter");
  await pageB.waitForSelector("[data-testid=main-layout]", { timeout: LONG });
  ok(await ipcCall(pageB, "notify_app_resumed", {}), "B's node dials its helper nodes now");
  const missed = await waitFor(pageB, (id) => {
    const event = (window.__seenEvents || []).find((e) => e.name === "call-state-changed" && e.payload?.ended?.call_id === id);
    return event ? event.payload : null;
  }, offline, "B's missed-call event", LONG);
  check(missed.ended.end_reason === "no_answer" && missed.ended.direction === "inbound" && missed.ended.answered_at == null,
    "B's page gets the missed call: an inbound no_answer row");
  check(missed.current === null, "the missed call is no current call on B");
  check(!(await pageB.$("[data-testid=call-overlay] [data-action=answer]")), "B does not ring for the stale offer");
  await shot(pageB, "09-b-after-the-drain");
  const drainedB = ok(await ipcCall(pageB, "list_call_log", { chatId: chatB.id, limit: 10 }), "B's call log after the drain");
  check(drainedB?.[0]?.call_id === offline && drainedB[0].end_reason === "no_answer" && drainedB[0].direction === "inbound",
    "B's call log holds the missed call first");
  await helper.line(new RegExp("^MAILBOX GET " + bob.peer_id + " [1-9]"), "B's drain", 1000);
  check(true, "B drained the offer from H");
  check(!helper.lines.some((l) => l.startsWith("MAILBOX REFUSED")), "H refused no request");
  helper.child.stdin.end("stop\n");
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
