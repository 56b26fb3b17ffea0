// Voice calls from the program's GTK window, between two programs in two network namespaces:
// A is the program's own run in a GTK window under Xvfb (gtk_window_remote, driven line by line)
// whose microphone is a WAV file played by the native call engine; B is either a second such
// window ("gtk") or the program on its loopback back end in headless chromium ("chromium"),
// whose microphone is chromium's fake capture from a WAV. Each says a different espeak-ng
// sentence over and over. A calls B: B rings ("call-state-changed" and the incoming-call
// notification reach its page, its overlay shows the call), B answers, both reach "On the
// call", each hears the other's speech (loudness and envelope correlation measured by sox
// through call_audio_tool), A hangs up and both call logs hold the call. Then B calls A the
// same way, B hanging up. Last, A calls B and B lets it ring: once the window page's 90 s
// no-answer timer is made to fire, A tells that B does not answer and both call logs say
// "no_answer" for the call.
//
// Run by tests/netns/netns_bench.sh as program 1 (namespace 1, where A runs), with `true` as
// program 2: B is started in namespace 2 with ip netns exec.
//
//   node window_call_e2e.mjs <halvo> <artefact folder> <gtk|chromium> <gtk_window_remote>
//        <call_audio_tool> <run_gtk_e2e.sh>
import { join } from "node:path";
import { chromium } from "playwright-core";
import { endRun, twoNamespaceRun, waitFor } from "./harness.mjs";
import { LONG, windowCallKit } from "./window_call_sides.mjs";

const session = twoNamespaceRun("window_call_e2e", "window-call");
const { program, artefacts, names, text, work, check, failures, children, browsers } = session;
const [farKind, remoteProgram, audioTool, runGtk] = process.argv.slice(4);
if (!["gtk", "chromium"].includes(farKind) || !runGtk) {
  console.error("usage: window_call_e2e.mjs <halvo> <artefacts> <gtk|chromium> <gtk_window_remote> <call_audio_tool> <run_gtk_e2e.sh>");
  process.exit(2);
}
const { WindowSide, PageSide, ok, phaseOf, click, present, gone, createProfile, meet, openChat, directChatId, speeches, talk, checkSound } =
  windowCallKit({ chromium, program, runGtk, remoteProgram, audioTool, work, artefacts, check, failures, browsers, text });

// One call from `caller` to `callee`, with the caller's name as the callee shows it; the
// caller hangs up. Returns what each heard, for the sound checks.
async function oneCall(caller, callee, callerName, tag) {
  await callee.evaluate(() => { window.__seenEvents.length = 0; });
  await click(caller, ".chat-header-call-btn");
  await present(caller, "[data-testid=call-overlay] .call-panel", caller.name + "'s calling overlay");
  await present(callee, "[data-testid=call-overlay] [data-action=answer]", callee.name + " rings");
  check((await callee.evaluate(() => document.querySelector(".call-state-label")?.textContent)) === text("calls.incoming"),
    tag + ": " + callee.name + "'s overlay shows the incoming call");
  check((await callee.evaluate(() => document.querySelector("#call-overlay-title")?.textContent)) === callerName,
    tag + ": " + callee.name + "'s overlay names the caller");
  const seen = await callee.evaluate(() => window.__seenEvents);
  check(seen.some((e) => e.name === "call-state-changed" && e.payload?.current?.state === "ringing" && e.payload.current.direction === "inbound"),
    tag + ": " + callee.name + " got call-state-changed for the ring");
  check(seen.some((e) => e.name === "app-notification" && e.payload?.kind === "call"),
    tag + ": " + callee.name + " got the incoming-call notification");
  await callee.shot(tag + "-ringing");
  await click(callee, "[data-action=answer]");
  for (const side of [callee, caller]) {
    await waitFor(side, () => document.querySelector(".call-panel")?.dataset.phase === "connected", null, tag + ": " + side.name + " on the call", LONG);
  }
  check(true, tag + ": both overlays reach the connected phase");
  await caller.shot(tag + "-connected");
  await talk(caller, callee, tag);
  check((await phaseOf(caller)) === "connected" && (await phaseOf(callee)) === "connected", tag + ": both stay connected");

  const heardCaller = join(work, tag + "-" + caller.name + "-heard.raw");
  const heardCallee = join(work, tag + "-" + callee.name + "-heard.raw");
  // The page's recording is taken before the hang-up closes its connection.
  if (callee instanceof PageSide) await callee.takeHeard(heardCallee);
  if (caller instanceof PageSide) await caller.takeHeard(heardCaller);
  await click(caller, "[data-action=end]");
  await gone(caller, "[data-testid=call-overlay]", tag + ": " + caller.name + "'s overlay closes");
  await gone(callee, "[data-testid=call-overlay]", tag + ": " + callee.name + "'s overlay closes");
  if (callee instanceof WindowSide) await callee.takeHeard(heardCallee);
  if (caller instanceof WindowSide) await caller.takeHeard(heardCaller);

  const logCaller = ok(await caller.ipc("list_call_log", { chatId: await directChatId(caller), limit: 10 }), tag + ": " + caller.name + "'s call log");
  const logCallee = ok(await callee.ipc("list_call_log", { chatId: await directChatId(callee), limit: 10 }), tag + ": " + callee.name + "'s call log");
  check(logCaller?.[0]?.end_reason === "hangup_local" && logCaller[0].direction === "outbound", tag + ": the caller's log: an outbound call it hung up");
  check(logCallee?.[0]?.end_reason === "hangup_remote" && logCallee[0].direction === "inbound", tag + ": the callee's log: an inbound call the peer hung up");
  check(logCaller?.[0]?.call_id && logCaller[0].call_id === logCallee?.[0]?.call_id, tag + ": both logs name the same call");
  return { heardCaller, heardCallee };
}

// From now on the page's timers of a minute or more wait for window.__advanceLongTimers(ms),
// which runs those due within `ms` as if that much time had passed: the window's page has no
// clock the test could move, and its call screen times an unanswered call with such a timer.
const holdLongTimers = () => {
  const setTimer = window.setTimeout.bind(window);
  const clearTimer = window.clearTimeout.bind(window);
  const held = new Map();
  let next = -1;
  window.setTimeout = (fn, ms, ...args) => {
    if (typeof ms !== "number" || ms < 60000) return setTimer(fn, ms, ...args);
    const id = next--;
    held.set(id, { ms, run: () => fn(...args) });
    return id;
  };
  window.clearTimeout = (id) => (held.has(id) ? held.delete(id) : clearTimer(id));
  window.__advanceLongTimers = (by) => {
    const due = [...held].filter(([, timer]) => timer.ms <= by);
    due.forEach(([id]) => held.delete(id));
    due.forEach(([, timer]) => timer.run());
    return due.length;
  };
};

// A calls B, B lets it ring, A's no-answer timer fires.
async function unansweredCall(caller, callee, tag) {
  await caller.evaluate(holdLongTimers);
  await caller.evaluate((want) => {
    new MutationObserver(() => {
      if (document.querySelector(".call-toast")?.textContent === want) window.__sawNoAnswer = true;
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  }, text("calls.result.noAnswer"));
  await click(caller, ".chat-header-call-btn");
  await present(callee, "[data-testid=call-overlay] [data-action=answer]", tag + ": " + callee.name + " rings");
  // Just short of 90 s the call still rings; at 90 s the caller gives up.
  check((await caller.evaluate(() => window.__advanceLongTimers(89999))) === 0, tag + ": " + caller.name + " does not give up before 90 s");
  check((await caller.evaluate(() => window.__advanceLongTimers(90000))) >= 1, tag + ": " + caller.name + "'s page times the unanswered call");
  await waitFor(caller, () => window.__sawNoAnswer === true, null, tag + ": " + caller.name + "'s no-answer toast", LONG);
  check(true, tag + ": " + caller.name + " tells that the peer is not answering");
  await gone(caller, "[data-testid=call-overlay]", tag + ": " + caller.name + "'s overlay closes");
  await gone(callee, "[data-testid=call-overlay]", tag + ": " + callee.name + " stops ringing");
  const logCaller = ok(await caller.ipc("list_call_log", { chatId: await directChatId(caller), limit: 10 }), tag + ": " + caller.name + "'s call log");
  const logCallee = ok(await callee.ipc("list_call_log", { chatId: await directChatId(callee), limit: 10 }), tag + ": " + callee.name + "'s call log");
  check(logCaller?.[0]?.end_reason === "no_answer" && logCaller[0].direction === "outbound", tag + ": the caller's log: the unanswered call");
  check(logCallee?.[0]?.end_reason === "no_answer" && logCallee[0].direction === "inbound" && logCallee[0].call_id === logCaller?.[0]?.call_id,
    tag + ": the callee's log: the same unanswered call");
}

let code = 0;
try {
  const speech = speeches();
  const a = new WindowSide("A", join(work, "a"), null, speech.A.file, join(work, "a-heard.raw"));
  children.push(a.child);
  const b = farKind === "gtk"
    ? new WindowSide("B", join(work, "b"), names[1], speech.B.file, join(work, "b-heard.raw"))
    : new PageSide("B", join(work, "b"), names[1], speech.B.file);
  children.push(b.child);
  if (b instanceof PageSide) await b.open();
  const alice = await createProfile(a, "Alice");
  await createProfile(b, "Bob");
  a.peerId = alice.peer_id;
  await meet(a, b);
  for (const side of [a, b]) await openChat(side);
  check(true, "both chats are open with the call button ready");

  const first = await oneCall(a, b, "Alice", "a-calls-b");
  checkSound("a-calls-b", "A", first.heardCaller, a.heardFormat, speech.B.once, speech.A.once);
  checkSound("a-calls-b", "B", first.heardCallee, b.heardFormat, speech.A.once, speech.B.once);

  await waitFor(b, (title) => document.querySelector(".chat-header-call-btn:not([disabled])")?.getAttribute("title") === title,
    text("chat.voiceCall"), "B's call button ready again", LONG);
  const second = await oneCall(b, a, "Bob", "b-calls-a");
  checkSound("b-calls-a", "B", second.heardCaller, b.heardFormat, speech.A.once, speech.B.once);
  checkSound("b-calls-a", "A", second.heardCallee, a.heardFormat, speech.B.once, speech.A.once);

  await waitFor(a, (title) => document.querySelector(".chat-header-call-btn:not([disabled])")?.getAttribute("title") === title,
    text("chat.voiceCall"), "A's call button ready again", LONG);
  await unansweredCall(a, b, "a-rings-b");
  for (const side of [a, b]) await side.close();
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  await endRun(session);
}
process.exit(failures.length === 0 ? 0 : 1);
