// The two ends of a voice call between two programs, for the window call checks and the call
// benchmark: the program's own run in a GTK window under Xvfb (gtk_window_remote, driven line by
// line; its microphone is a WAV file played by the native call engine, what it hears goes to a
// raw file), or the program on its loopback back end in headless chromium (chromium's fake
// capture from a WAV; what it hears is recorded in the page). Both offer the same few members:
// evaluate (as Playwright's), ipc, port, watchEvents, receivedFrames, takeHeard, reload, shot.
// And the steps every such run shares: profiles, making the two verified contacts, opening
// their chat, the two sentences the sides say, and the checks of what each side heard. It
// imports no package (Playwright's chromium is given), so that the benchmarks
// can load it from the source tree.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromiumInNamespace, chromiumPath, ipcCall, listeningPort, startServe, waitFor } from "./harness.mjs";

// Two namespaces, a WebRTC connection and a window under Xvfb can take long on a loaded machine.
export const LONG = 60000;
// How long each side talks once the call is connected: two repetitions of its sentence.
export const TALK_MS = 12000;

// The loudness envelope of the same sentence through Opus correlates 0.75 to 0.99 with what
// was sent (chromium's script processor drops blocks on a loaded machine); the sentence that
// was not said (the control) stays near 0.4 to 0.5. 0.6 lies between the two; the control must
// also stay 0.2 below the real one. espeak-ng speech sits near 0.08 of full scale, a silent or
// lost stream below 0.001: 0.01 is well above silence.
const MIN_CORRELATION = 0.6;
const CONTROL_MARGIN = 0.2;
const MIN_RMS = 0.01;
// 12 s of talk are 600 frames of 20 ms; at least a third of them must arrive.
const MIN_TALK_FRAMES = 200;

// `run`: chromium (Playwright's), program (halvo), runGtk (run_gtk_e2e.sh), remoteProgram
// (gtk_window_remote), audioTool (call_audio_tool, for the speech and the sound checks), work,
// artefacts, check, failures, browsers, text (the catalogue), and quiet (the programs' standard
// error dropped, for the benchmarks).
export function windowCallKit({ chromium, program, runGtk, remoteProgram, audioTool, work, artefacts, check, failures, browsers, text, quiet = false }) {
  function run(cmd, args) {
    const done = spawnSync(cmd, args, { encoding: "utf8" });
    if (done.status !== 0) {
      throw new Error(cmd + " " + args.join(" ") + " failed: " + done.stderr);
    }
    return done.stdout;
  }

  // Every process below `pid` (the window runs under the X server script and dbus-run-session).
  function descendants(pid) {
    const parents = new Map();
    for (const entry of readdirSync("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = readFileSync("/proc/" + entry + "/stat", "utf8");
        const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        parents.set(Number(entry), ppid);
      } catch {}
    }
    const out = [];
    const queue = [pid];
    while (queue.length) {
      const p = queue.shift();
      for (const [child, parent] of parents) {
        if (parent === p) {
          out.push(child);
          queue.push(child);
        }
      }
    }
    return out;
  }

  // A program in a GTK window: the page is reached through gtk_window_remote's lines.
  class WindowSide {
    constructor(name, dataDir, netns, speech, heard) {
      this.name = name;
      this.heardFile = heard;
      this.heardFormat = "raw48";
      const env = { ...process.env, HALVO_DATA_DIR: dataDir, NO_COLOR: "1",
        HALVO_CALL_AUDIO_IN: speech, HALVO_CALL_AUDIO_OUT: heard };
      const [cmd, args] = netns ? ["ip", ["netns", "exec", netns, runGtk, remoteProgram]] : [runGtk, [remoteProgram]];
      this.child = spawn(cmd, args, { env, stdio: ["pipe", "pipe", quiet ? "ignore" : "inherit"] });
      this.next = 1;
      this.waiting = new Map();
      createInterface({ input: this.child.stdout }).on("line", (line) => {
        if (!line.startsWith("remote ")) return;
        const reply = JSON.parse(line.slice(7));
        const waiter = this.waiting.get(reply.id);
        if (waiter) {
          this.waiting.delete(reply.id);
          waiter(reply);
        }
      });
      // A window that ended (its X server did not start, say) fails every later call at once
      // rather than leaving it waiting for the test's time-out.
      this.ended = false;
      this.child.on("exit", () => {
        this.ended = true;
        for (const waiter of this.waiting.values()) waiter({ ok: false, error: "the window ended" });
        this.waiting.clear();
      });
    }
    // Runs `fn(arg)` in the page, as Playwright's evaluate does.
    async evaluate(fn, arg) {
      if (this.ended) throw new Error(this.name + ": the window ended");
      const id = this.next++;
      const reply = await new Promise((resolve) => {
        this.waiting.set(id, resolve);
        this.child.stdin.write(JSON.stringify({ id, script: "return (" + fn.toString() + ")(" + JSON.stringify(arg ?? null) + ");" }) + "\n");
      });
      if (!reply.ok) throw new Error(this.name + ": " + reply.error);
      return reply.value;
    }
    ipc(cmd, args) {
      return this.evaluate(async ([c, a]) => JSON.parse(await window.webkit.messageHandlers.halvo.postMessage(JSON.stringify({ cmd: c, args: a }))), [cmd, args ?? {}]);
    }
    // The node's TCP port, from the window process's listening sockets.
    port() {
      for (const pid of descendants(this.child.pid)) {
        const port = listeningPort(pid);
        if (port !== null) return port;
      }
      return null;
    }
    // Events reach the page as calls of window.__halvoEvent; the watcher wraps it.
    watchEvents() {
      return this.evaluate(() => {
        const seen = (window.__seenEvents = []);
        const deliver = window.__halvoEvent;
        window.__halvoEvent = (name, payload) => {
          seen.push({ name, payload });
          return deliver(name, payload);
        };
      });
    }
    // What the native engine wrote of the call just ended, moved away so that the next call's
    // recording starts from nothing. The pipeline closes shortly after the page's close: the file
    // is taken once its size holds still.
    async takeHeard(to) {
      let size = -1;
      for (let i = 0; i < 50 && size !== this.receivedFrames(); i++) {
        size = this.receivedFrames();
        await new Promise((resolve) => setTimeout(resolve, 300));
      }
      renameSync(this.heardFile, to);
    }
    // 20 ms frames of decoded audio written so far (48 kHz 16-bit mono: 1920 bytes each).
    receivedFrames() {
      return existsSync(this.heardFile) ? Math.floor(statSync(this.heardFile).size / 1920) : 0;
    }
    async shot() {}
    async reload() {
      await this.evaluate(() => { setTimeout(() => location.reload(), 50); });
    }
    async close() {
      this.child.stdin.end();
    }
  }

  // The page's peer connections are kept, and the remote audio each one receives is recorded.
  const recordCalls = () => {
    const Original = window.RTCPeerConnection;
    const kept = [];
    Object.defineProperty(window, "__halvoPeers", { value: kept });
    window.__halvoHeard = [];
    window.RTCPeerConnection = function (...args) {
      const pc = new Original(...args);
      kept.push(pc);
      pc.addEventListener("track", (e) => {
        const stream = e.streams[0] || new MediaStream([e.track]);
        const samples = [];
        window.__halvoHeard = samples;
        // chromium moves remote audio into Web Audio only while a media element plays it
        const audio = new Audio();
        audio.muted = true;
        audio.srcObject = stream;
        audio.play().catch(() => {});
        const ctx = new AudioContext({ sampleRate: 48000 });
        const tap = ctx.createScriptProcessor(4096, 1, 1);
        tap.onaudioprocess = (ev) => samples.push(new Float32Array(ev.inputBuffer.getChannelData(0)));
        ctx.createMediaStreamSource(stream).connect(tap);
        tap.connect(ctx.destination);
      });
      return pc;
    };
    window.RTCPeerConnection.prototype = Original.prototype;
  };

  // The program on its loopback back end in headless chromium.
  class PageSide {
    constructor(name, dataDir, netns, speech) {
      this.name = name;
      this.heardFormat = "raw48";
      this.serve = startServe(program, { dataDir, home: work, netns, stderr: quiet ? "ignore" : "inherit" });
      this.child = this.serve.child;
      this.netns = netns;
      this.speech = speech;
    }
    async open() {
      this.browser = await chromium.launch({
        executablePath: this.netns ? chromiumInNamespace(work, this.netns) : chromiumPath,
        headless: true,
        args: ["--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
          "--use-file-for-fake-audio-capture=" + this.speech, "--autoplay-policy=no-user-gesture-required"],
      });
      browsers.push(this.browser);
      const context = await this.browser.newContext({ viewport: { width: 1180, height: 760 } });
      await context.grantPermissions(["microphone"]);
      await context.addInitScript(recordCalls);
      this.page = await context.newPage();
      this.page.on("pageerror", (error) => failures.push(this.name + " page error: " + String(error)));
      await this.page.goto(await this.serve.url);
    }
    evaluate(fn, arg) {
      return this.page.evaluate(fn, arg);
    }
    ipc(cmd, args) {
      return ipcCall(this.page, cmd, args);
    }
    port() {
      return listeningPort(this.child.pid);
    }
    // A socket of its own sees every event the back end sends.
    watchEvents() {
      return this.page.evaluate(() => new Promise((resolve) => {
        const seen = (window.__seenEvents = []);
        const socket = new WebSocket("ws://" + location.host + "/ipc" + location.search);
        socket.onopen = () => resolve();
        socket.onmessage = (m) => {
          const data = JSON.parse(m.data);
          if (typeof data.event === "string") seen.push({ name: data.event, payload: data.payload });
        };
        window.__eventSocket = socket;
      }));
    }
    async takeHeard(to) {
      const b64 = await this.page.evaluate(() => {
        const all = window.__halvoHeard;
        let len = 0;
        all.forEach((a) => (len += a.length));
        const out = new Int16Array(len);
        let i = 0;
        for (const a of all) for (const x of a) out[i++] = Math.max(-32768, Math.min(32767, Math.round(x * 32767)));
        let bin = "";
        const bytes = new Uint8Array(out.buffer);
        for (let j = 0; j < bytes.length; j += 8192) bin += String.fromCharCode(...bytes.subarray(j, j + 8192));
        return btoa(bin);
      });
      writeFileSync(to, Buffer.from(b64, "base64"));
    }
    // Audio packets (20 ms each) received by the newest peer connection.
    receivedFrames() {
      return this.page.evaluate(async () => {
        const pc = window.__halvoPeers[window.__halvoPeers.length - 1];
        let packets = 0;
        (await pc.getStats()).forEach((r) => {
          if (r.type === "inbound-rtp" && r.kind === "audio") packets = r.packetsReceived || 0;
        });
        return packets;
      });
    }
    shot(name) {
      return this.page.screenshot({ path: join(artefacts, name + ".png") });
    }
    async reload() {
      await this.page.reload();
    }
    async close() {}
  }

  const ok = (reply, what) => {
    check(reply.ok, what + (reply.ok ? "" : " (" + JSON.stringify(reply.error) + ")"));
    return reply.value;
  };
  const phaseOf = (side) => side.evaluate(() => document.querySelector(".call-panel")?.dataset.phase ?? "");
  const click = (side, selector) => side.evaluate((sel) => {
    const node = document.querySelector(sel);
    if (!node) throw new Error("nothing matches " + sel);
    node.click();
  }, selector);
  const present = (side, selector, what) => waitFor(side, (sel) => !!document.querySelector(sel), selector, what, LONG);
  const gone = (side, selector, what) => waitFor(side, (sel) => !document.querySelector(sel), selector, what, LONG);

  async function createProfile(side, name) {
    await present(side, ".auth-create-title", name + "'s first screen");
    const made = await side.ipc("create_local_profile", { displayName: name, masterPassword: "correct horse battery", uiLocale: "en" });
    check(made.ok, name + " creates a profile");
    return made.value;
  }

  // A and B become verified contacts with a direct chat, as the chat checks make them.
  async function meet(a, b) {
    const invite = ok(await a.ipc("generate_invite_string", {}), "A makes an invite");
    const aliceOnB = ok(await b.ipc("add_contact", { inviteString: invite, displayName: "Alice", source: "pasted" }), "B adds A");
    const bContact = aliceOnB.local_id ?? aliceOnB;
    ok(await b.ipc("create_direct_chat", { contactId: bContact }), "B opens the chat");
    let port = null;
    for (let i = 0; i < 100 && port === null; i++) {
      port = a.port();
      if (port === null) await new Promise((resolve) => setTimeout(resolve, 200));
    }
    ok(await b.ipc("connect_peer", { multiaddr: "/ip4/" + process.env.NETNS_ADDR + "/tcp/" + port + "/p2p/" + a.peerId }), "B's node connects to A's");
    const chatsB = ok(await b.ipc("list_chats", {}), "B's chats");
    ok(await b.ipc("send_message", { chatId: chatsB.find((c) => c.chat_type === "direct").id, text: "hello", quotedMessageId: null }), "B writes to A");
    let bobOnA = null;
    const end = Date.now() + LONG;
    while (bobOnA === null && Date.now() < end) {
      const contacts = await a.ipc("list_contacts", {});
      bobOnA = contacts.ok ? contacts.value.find((c) => !c.is_self && c.trust_status === "pending") ?? null : null;
      if (bobOnA === null) await new Promise((resolve) => setTimeout(resolve, 300));
    }
    check(bobOnA !== null, "B's request reaches A");
    ok(await a.ipc("accept_contact_request", { contactId: bobOnA.local_id }), "A accepts B");
    ok(await a.ipc("verify_contact", { contactId: bobOnA.local_id }), "A trusts B");
    ok(await b.ipc("verify_contact", { contactId: bContact }), "B trusts A");
    ok(await a.ipc("create_direct_chat", { contactId: bobOnA.local_id }), "A has the chat");
  }

  async function openChat(side) {
    await side.reload();
    await present(side, "[data-testid=main-layout]", side.name + "'s main layout");
    await present(side, ".chat-row-button", side.name + "'s chat row");
    await click(side, ".chat-row-button");
    await present(side, "[data-testid=chat-view]", side.name + "'s chat");
    await waitFor(side, (title) => {
      const button = document.querySelector(".chat-header-call-btn");
      return button && !button.disabled && button.getAttribute("title") === title;
    }, text("chat.voiceCall"), side.name + "'s call button ready", LONG);
    await side.watchEvents();
  }

  async function directChatId(side) {
    const chats = ok(await side.ipc("list_chats", {}), side.name + " lists its chats");
    return chats.find((c) => c.chat_type === "direct").id;
  }

  // The microphones: A and B each say their own espeak-ng sentence, after a second of silence,
  // six times over, so that a microphone keeps talking however long the ring lasts. `file` is
  // what a side plays, `once` the single sentence the sound checks compare with.
  function speeches() {
    const out = {};
    for (const [who, sentence] of [["A", "The quick brown fox jumps over the lazy dog. Seven silver swans swim south in the sun."],
      ["B", "Halvo calls travel straight between two peers. Nobody else hears what is said here today."]]) {
      const file = join(work, who + ".wav");
      run(audioTool, ["speak", file, "1", "6", sentence]);
      out[who] = { file, once: join(work, who + ".once.wav") };
    }
    return out;
  }

  // Both sides talk for TALK_MS on the connected call; audio must keep arriving on both.
  async function talk(x, y, tag) {
    const first = [await x.receivedFrames(), await y.receivedFrames()];
    await new Promise((resolve) => setTimeout(resolve, TALK_MS));
    const later = [await x.receivedFrames(), await y.receivedFrames()];
    check(later[0] - first[0] > MIN_TALK_FRAMES && later[1] - first[1] > MIN_TALK_FRAMES,
      tag + ": audio keeps arriving on both sides (" + (later[0] - first[0]) + " and " + (later[1] - first[1]) + " frames of 20 ms)");
  }

  // What `who` heard (the file `heard` in `format`) carries the far end's sentence `said` and
  // not `other`, its own.
  function checkSound(tag, who, heard, format, said, other) {
    const m = JSON.parse(run(audioTool, ["measure", said, other, heard, format]));
    console.log(tag + ": " + who + " heard rms " + m.rms + ", correlation " + m.correlation + ", control " + m.control);
    check(m.rms > MIN_RMS, tag + ": " + who + " hears sound well above silence");
    check(m.correlation > MIN_CORRELATION, tag + ": " + who + " hears the other's sentence");
    check(m.control < m.correlation - CONTROL_MARGIN, tag + ": " + who + "'s sound follows the other's sentence, not its own");
  }

  return { run, WindowSide, PageSide, ok, phaseOf, click, present, gone, createProfile, meet, openChat, directChatId,
    speeches, talk, checkSound };
}
