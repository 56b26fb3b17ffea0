// Voice calls between two programs in two namespaces, the program's GTK window (A) and the
// program on its loopback back end in headless chromium (B): the time from the answer button's
// click to the first received audio packet, in the GTK window and in chromium, measured in each
// page (getStats polled every 5 ms from just before the click; both pages read the same wall
// clock). Rounds alternate who calls. Beside it, in the same run, native_call_bench's bare
// webrtcbin-to-chromium call set up by that program itself (time from applying the answer to
// the first packet). Prints each round, the medians and their ratios to the bare call.
//
// Run by run_window_call_bench.sh, which starts it under tests/netns/netns_bench.sh:
//   node window_call_bench.mjs <halvo> <page build copy with node_modules> <gtk_window_remote>
//        <call_audio_tool> <native_call_bench> <run_gtk_e2e.sh> [rounds]
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve as resolvePath } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { catalogueText, checkList, endRun, waitFor } from "../../ui/e2e/harness.mjs";
import { LONG, windowCallKit } from "../../ui/e2e/window_call_sides.mjs";

const [program, uiWork, remoteProgram, audioTool, nativeBench, runGtk, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 5);
const names = (process.env.NETNS_NAMES || "").split(" ").filter(Boolean);
if (!runGtk || names.length < 2) {
  console.error("usage: under netns_bench.sh with two namespaces: window_call_bench.mjs <halvo> <ui work> <gtk_window_remote> <call_audio_tool> <native_call_bench> <run_gtk_e2e.sh> [rounds]");
  process.exit(2);
}
const { chromium } = await import(pathToFileURL(resolvePath(uiWork, "node_modules", "playwright-core", "index.mjs")).href);
const work = mkdtempSync(join(tmpdir(), "halvo-window-call-bench-"));
const { check, failures } = checkList();
const children = [];
const browsers = [];
const here = dirname(fileURLToPath(import.meta.url));
const text = catalogueText(JSON.parse(readFileSync(join(here, "..", "..", "ui", "src", "i18n", "en.json"), "utf8")));
const kit = windowCallKit({ chromium, program, runGtk, remoteProgram, work, artefacts: work, check, failures, browsers, text, quiet: true });
const { run, WindowSide, PageSide, click, present, gone, createProfile, meet, openChat } = kit;

// Peer connections are noted as they take a remote description (both ends of a call do).
const notePeers = () => {
  if (window.__benchPeers) return;
  const peers = (window.__benchPeers = []);
  const proto = window.RTCPeerConnection.prototype;
  const setRemote = proto.setRemoteDescription;
  proto.setRemoteDescription = function (...args) {
    if (!peers.includes(this)) peers.push(this);
    return setRemote.apply(this, args);
  };
};
// From now on, the wall-clock time of the first audio packet the call's connection receives.
const watchFirstAudio = () => {
  window.__firstAudioAt = null;
  window.__benchPeers.length = 0;
  (async () => {
    const started = Date.now();
    while (window.__firstAudioAt === null && Date.now() - started < 60000) {
      const pc = window.__benchPeers[window.__benchPeers.length - 1];
      if (pc) {
        let packets = 0;
        try {
          (await pc.getStats()).forEach((r) => {
            if (r.type === "inbound-rtp") packets = r.packetsReceived || 0;
          });
        } catch {}
        if (packets > 0) {
          window.__firstAudioAt = Date.now();
          return;
        }
      }
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  })();
};

const median = (v) => (v.length ? [...v].sort((x, y) => x - y)[Math.floor(v.length / 2)] : NaN);

let code = 0;
try {
  const speech = {};
  for (const who of ["A", "B"]) {
    speech[who] = join(work, who + ".wav");
    run(audioTool, ["speak", speech[who], "0.5", "6", who === "A" ? "One two three four five." : "Six seven eight nine ten."]);
  }
  const a = new WindowSide("A", join(work, "a"), null, speech.A, join(work, "a-heard.raw"));
  const b = new PageSide("B", join(work, "b"), names[1], speech.B);
  children.push(a.child, b.child);
  await b.open();
  a.peerId = (await createProfile(a, "Alice")).peer_id;
  await createProfile(b, "Bob");
  await meet(a, b);
  for (const side of [a, b]) {
    await openChat(side);
    await side.evaluate(notePeers);
  }
  const gtkMs = [];
  const chromiumMs = [];
  for (let i = 0; i < rounds; i++) {
    const [caller, callee] = i % 2 === 0 ? [a, b] : [b, a];
    await waitFor(caller, () => !!document.querySelector(".chat-header-call-btn:not([disabled])"), null, "the call button", LONG);
    await click(caller, ".chat-header-call-btn");
    await present(callee, "[data-testid=call-overlay] [data-action=answer]", callee.name + " rings");
    for (const side of [a, b]) await side.evaluate(watchFirstAudio);
    const answeredAt = await callee.evaluate(() => {
      const at = Date.now();
      document.querySelector("[data-action=answer]").click();
      return at;
    });
    const firsts = [];
    for (const side of [a, b]) {
      firsts.push(await waitFor(side, () => window.__firstAudioAt, null, side.name + "'s first audio", LONG));
    }
    gtkMs.push(firsts[0] - answeredAt);
    chromiumMs.push(firsts[1] - answeredAt);
    console.log("round " + (i + 1) + " (" + caller.name + " calls): GTK window " + gtkMs[i] + " ms, chromium " + chromiumMs[i] + " ms");
    await click(caller, "[data-action=end]");
    for (const side of [caller, callee]) await gone(side, "[data-testid=call-overlay]", side.name + "'s overlay closes");
  }
  await a.close();

  const bare = spawnSync(nativeBench, [String(rounds)], { encoding: "utf8" });
  const match = /engine ([\d.]+) ms, bare webrtcbin ([\d.]+) ms/.exec(bare.stdout || "");
  if (!match) throw new Error("native_call_bench gave no medians: " + bare.stdout + bare.stderr);
  const bareMs = Number(match[2]);
  const engineMs = Number(match[1]);
  const g = median(gtkMs);
  const c = median(chromiumMs);
  console.log("answer click to first received audio packet, median of " + rounds + ": GTK window " + g + " ms (ratio " + (g / bareMs).toFixed(2) +
    "), chromium " + c + " ms (ratio " + (c / bareMs).toFixed(2) + "); bare webrtcbin to chromium " + bareMs.toFixed(1) +
    " ms from the applied answer (the native engine alone, the same way: " + engineMs.toFixed(1) + " ms)");
} catch (error) {
  failures.push(String(error));
  console.error(error);
  code = 1;
} finally {
  await endRun({ browsers, children, work });
}
process.exit(failures.length === 0 && code === 0 ? 0 : 1);
