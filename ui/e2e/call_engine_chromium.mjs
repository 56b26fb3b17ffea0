// The page's call media engine on chromium's own WebRTC, without a backend: two engines in one
// page (chromium's fake microphone) call each other, their candidates and descriptions passed
// straight across in the orders that signalling can produce (candidates before the offer is
// prepared, the answer before the offer's delivery is confirmed); both reach "connected", the
// stats lines show audio arriving, the remote audio element plays, and a cleanup returns the
// caller to "idle".
//
// Run inside a network namespace (tests/netns/netns_bench.sh) so that the engine's fallback STUN
// server is unreachable and nothing leaves the machine.
//
//   node call_engine_chromium.mjs
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import { chromium } from "playwright-core";
import { checkList, chromiumPath, waitFor } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { check, failures } = checkList();

const bundle = await build({
  stdin: {
    contents: 'import { CallMediaEngine } from "./CallMediaEngine"; window.HalvoCallEngine = CallMediaEngine;',
    resolveDir: join(here, "..", "src", "calls"),
    loader: "ts",
  },
  bundle: true,
  format: "iife",
  write: false,
});
const script = bundle.outputFiles[0].text;
// getUserMedia needs a secure context: a page served from the loopback address is one.
const server = createServer((req, res) => {
  res.writeHead(200, { "content-type": "text/html" });
  res.end("<!doctype html><html><body><audio id=remote autoplay></audio><script>" + script + "</script></body></html>");
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

// Runs in the page: two engines wired to each other, driven in the order `order` names.
const runCall = async (order) => {
  const logs = { a: [], b: [] };
  const state = { failed: [], outcomes: [] };
  const engines = {};
  const env = (me, other) => ({
    commands: {
      sendCallIceCandidate: async (callId, candidate, sdpMid, sdpMLineIndex) =>
        void setTimeout(() => engines[other].addRemoteIceCandidate({ call_id: callId, candidate, sdp_mid: sdpMid, sdp_m_line_index: sdpMLineIndex }).catch(() => {}), 0),
      failCall: async (callId, reason) => void state.failed.push(me + " " + reason),
      reportCallMediaIceOutcome: async (peerId, callId, connected) => void state.outcomes.push(me + " " + connected),
      getCallIceServers: async () => [],
      logCallMediaDiagnostic: async (level, message) => void logs[me].push(message),
    },
    createPeerConnection: (config) => new RTCPeerConnection(config),
    getUserMedia: (c) => navigator.mediaDevices.getUserMedia(c),
    streamOf: (track) => new MediaStream([track]),
    audioSession: { start: () => true, stop: () => true, setSpeaker: () => true },
    forceRelay: () => false,
    console: { info: () => {}, warn: () => {} },
  });
  engines.a = new window.HalvoCallEngine(env("a", "b"));
  engines.b = new window.HalvoCallEngine(env("b", "a"));
  engines.b.setRemoteAudioElement(document.getElementById("remote"));
  window.__engines = engines;
  window.__logs = logs;
  window.__state = state;
  const offer = await engines.a.prepareOutboundOffer("peer-b");
  if (order === "caller-binds-first") {
    // A's candidates reach B before B has prepared anything; B holds them by call id.
    engines.a.bindCall("c1");
    await new Promise((resolve) => setTimeout(resolve, 500));
    const answer = await engines.b.prepareInboundAnswer("peer-a", "c1", offer);
    engines.b.bindCall("c1");
    await engines.a.applyRemoteAnswer("c1", answer);
  } else {
    // B answers before A learns that its offer was delivered.
    const answer = await engines.b.prepareInboundAnswer("peer-a", "c1", offer);
    await engines.a.applyRemoteAnswer("c1", answer);
    engines.b.bindCall("c1");
    engines.a.bindCall("c1");
  }
  return true;
};

const rtpIn = (lines) => {
  const last = [...lines].reverse().find((l) => l.startsWith("[halvo-call] stats "));
  const m = last && / rtpInPackets=(\d+)/.exec(last);
  return m ? Number(m[1]) : 0;
};

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required"],
});
try {
  for (const order of ["caller-binds-first", "answer-before-bind"]) {
    const page = await browser.newPage();
    page.on("pageerror", (error) => failures.push(order + " page error: " + String(error)));
    await page.goto("http://127.0.0.1:" + server.address().port + "/");
    await page.evaluate(runCall, order);
    await waitFor(page, () => window.__engines.a.setupPhase === "connected" && window.__engines.b.setupPhase === "connected", null, order + ": both connected", 60000);
    check(true, order + ": both engines reach connected");
    const packets = await waitFor(page, () => {
      const last = [...window.__logs.b].reverse().find((l) => l.startsWith("[halvo-call] stats "));
      const m = last && / rtpInPackets=(\d+)/.exec(last);
      return m && Number(m[1]) > 50 ? Number(m[1]) : null;
    }, null, order + ": audio at B", 60000);
    check(packets > 50, order + ": B's stats show " + packets + " audio packets received");
    const logs = await page.evaluate(() => window.__logs);
    check(rtpIn(logs.a) > 0, order + ": A receives audio too");
    check(logs.b.includes("[halvo-call] remote audio play started"), order + ": B's remote audio element plays");
    const held = (lines) => lines.some((l) => l.startsWith("[halvo-call] remote ICE candidate queued"));
    if (order === "caller-binds-first") {
      check(held(logs.b), order + ": B held the candidates that came before it prepared its answer");
    }
    const state = await page.evaluate(() => window.__state);
    check(state.failed.length === 0, order + ": no media failure reported");
    check(JSON.stringify(state.outcomes.sort()) === JSON.stringify(["a true", "b true"]), order + ": one outcome each: " + state.outcomes.join(","));
    await page.evaluate(() => window.__engines.a.cleanup("c1"));
    check((await page.evaluate(() => window.__engines.a.setupPhase)) === "idle", order + ": A is idle after its cleanup");
    await page.close();
  }
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  await browser.close().catch(() => {});
  server.close();
}
process.exit(failures.length === 0 ? 0 : 1);
