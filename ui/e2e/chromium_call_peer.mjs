// A headless chromium page as the far end of a call in the native call tests: a real
// RTCPeerConnection whose microphone is chromium's fake capture from a WAV file. It answers the
// offer it is given and records what it hears. The test talks to it in JSON lines:
//   in:  {"offer": sdp} | {"candidate": {...}} | {"stop": true}
//   out: {"answer": sdp} | {"candidate": {...}} | {"connection": state} | {"track": true}
//        | {"firstaudio": true} | {"stopped": true, "inbound": packets} | {"error": text}
// Arguments: the playwright-core folder, the WAV to speak, the raw file (s16le 48 kHz mono) to
// write what was heard into.
import { createInterface } from "node:readline";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { chromiumPath } from "./harness.mjs";

const [playwrightDir, speechWav, heardRaw] = process.argv.slice(2);
const { chromium } = createRequire(import.meta.url)(playwrightDir);
const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");

const pageHtml = `<!doctype html><html><body><script>
  window.peer = { pc: null, samples: [], firstAudio: false };
  window.startAnswer = async (offer) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.peer.pc = pc;
    pc.onicecandidate = (e) => { if (e.candidate) window.peerOut({ candidate: e.candidate.toJSON() }); };
    pc.onconnectionstatechange = () => window.peerOut({ connection: pc.connectionState });
    pc.ontrack = (e) => {
      const stream = e.streams[0] || new MediaStream([e.track]);
      // chromium moves remote audio into Web Audio only while a media element plays it
      const audio = new Audio(); audio.muted = true; audio.srcObject = stream; audio.play();
      const ctx = new AudioContext({ sampleRate: 48000 });
      const source = ctx.createMediaStreamSource(stream);
      const tap = ctx.createScriptProcessor(4096, 1, 1);
      tap.onaudioprocess = (ev) => { window.peer.samples.push(new Float32Array(ev.inputBuffer.getChannelData(0))); };
      source.connect(tap); tap.connect(ctx.destination);
      window.peerOut({ track: true });
    };
    await pc.setRemoteDescription({ type: "offer", sdp: offer });
    const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
    mic.getTracks().forEach((t) => pc.addTrack(t, mic));
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    return answer.sdp;
  };
  window.inboundPackets = async () => {
    let n = 0;
    (await window.peer.pc.getStats()).forEach((r) => { if (r.type === "inbound-rtp") n = r.packetsReceived; });
    return n;
  };
  window.heard = () => {
    const all = window.peer.samples; let len = 0; all.forEach((a) => len += a.length);
    const out = new Int16Array(len); let i = 0;
    for (const a of all) for (const x of a) out[i++] = Math.max(-32768, Math.min(32767, Math.round(x * 32767)));
    let text = ""; const bytes = new Uint8Array(out.buffer);
    for (let j = 0; j < bytes.length; j += 8192) text += String.fromCharCode(...bytes.subarray(j, j + 8192));
    return btoa(text);
  };
</script></body></html>`;

const dir = mkdtempSync(join(tmpdir(), "halvo-chromium-peer-"));
writeFileSync(join(dir, "peer.html"), pageHtml);
const browser = await chromium.launch({
  executablePath: chromiumPath, headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${speechWav}%noloop`,
    "--autoplay-policy=no-user-gesture-required"],
});
const page = await browser.newPage();
await page.exposeFunction("peerOut", (m) => send(m));
await page.goto("file://" + join(dir, "peer.html"));
let polling = null;
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  try {
    const m = JSON.parse(line);
    if (m.offer) {
      send({ answer: await page.evaluate((o) => window.startAnswer(o), m.offer) });
      polling = setInterval(async () => {
        try {
          if ((await page.evaluate(() => window.inboundPackets())) > 0) {
            send({ firstaudio: true });
            clearInterval(polling);
          }
        } catch {}
      }, 50);
    } else if (m.candidate) {
      await page.evaluate((c) => window.peer.pc.addIceCandidate(c), m.candidate);
    } else if (m.stop) {
      clearInterval(polling);
      const inbound = await page.evaluate(() => window.inboundPackets());
      writeFileSync(heardRaw, Buffer.from(await page.evaluate(() => window.heard()), "base64"));
      send({ stopped: true, inbound });
      break;
    }
  } catch (e) {
    send({ error: String(e) });
  }
}
await browser.close();
