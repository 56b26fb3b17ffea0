import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SetupPhase } from "../calls/CallMediaEngine";
import { microphoneAccess } from "../calls/microphone";
import { FakePeer, FakeTrack, fixture } from "./fake_peer";

const cand = (callId: string, n: number) => ({
  call_id: callId,
  candidate: "candidate:" + n + " 1 udp 2122260223 192.0.2." + n + " 5000" + " typ host",
  sdp_mid: "0",
  sdp_m_line_index: 0,
});

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("remote candidates reach the connection only after its remote description", () => {
  const rows: {
    name: string;
    run: (f: ReturnType<typeof fixture>) => Promise<void>;
    added: string[];
  }[] = [
    {
      name: "inbound: candidates that come before the offer is prepared",
      run: async (f) => {
        await f.engine.addRemoteIceCandidate(cand("c1", 1));
        await f.engine.addRemoteIceCandidate(cand("c1", 2));
        await f.engine.prepareInboundAnswer("peer", "c1", "offer-sdp");
      },
      added: ["1", "2"],
    },
    {
      name: "inbound: a candidate of an older call is not carried into this one",
      run: async (f) => {
        await f.engine.addRemoteIceCandidate(cand("old", 9));
        await f.engine.prepareInboundAnswer("peer", "c1", "offer-sdp");
        await f.engine.addRemoteIceCandidate(cand("c1", 3));
      },
      added: ["3"],
    },
    {
      name: "outbound: candidates after the offer but before the answer wait for it",
      run: async (f) => {
        await f.engine.prepareOutboundOffer("peer");
        f.engine.bindCall("c1");
        await f.engine.addRemoteIceCandidate(cand("c1", 4));
        await f.engine.addRemoteIceCandidate(cand("other", 5));
        await f.engine.applyRemoteAnswer("c1", "answer-sdp");
        await f.engine.addRemoteIceCandidate(cand("c1", 6));
      },
      added: ["4", "6"],
    },
    {
      name: "outbound: an answer for another call is not applied",
      run: async (f) => {
        await f.engine.prepareOutboundOffer("peer");
        f.engine.bindCall("c1");
        await f.engine.applyRemoteAnswer("c2", "answer-sdp");
        await f.engine.addRemoteIceCandidate(cand("c1", 7));
      },
      added: [],
    },
  ];
  it.each(rows)("$name", async ({ run, added }) => {
    const f = fixture();
    await run(f);
    const got = f.peers.flatMap((p) => p.added).map((c) => c.split(" ")[0].replace("candidate:", ""));
    expect(got).toEqual(added);
  });
});

describe("signal orders", () => {
  it("an inbound answer adds the microphone before it is made, after the offer", async () => {
    const f = fixture();
    const sdp = await f.engine.prepareInboundAnswer("peer", "c1", "offer-sdp");
    expect(sdp).toBe("answer-sdp");
    expect(f.log).toEqual(["setRemote:offer", "addTrack", "createAnswer", "setLocal:answer"]);
    expect(f.phases).toEqual(["idle", "answering", "connecting_media"]);
  });

  it("an answer that arrives after the hang-up touches nothing", async () => {
    const f = fixture();
    await f.engine.prepareOutboundOffer("peer");
    f.engine.bindCall("c1");
    f.engine.cleanup("c1");
    await f.engine.applyRemoteAnswer("c1", "answer-sdp");
    expect(f.log).not.toContain("setRemote:answer");
    expect(f.peers[0].closed).toBe(true);
    expect(f.tracks[0].stopped).toBe(true);
    expect(f.engine.setupPhase).toBe("idle");
  });

  it("an answer that comes before the call is bound is applied at the bind", async () => {
    const f = fixture();
    await f.engine.prepareOutboundOffer("peer");
    await f.engine.addRemoteIceCandidate(cand("c1", 1));
    await f.engine.applyRemoteAnswer("c1", "answer-sdp");
    expect(f.log).not.toContain("setRemote:answer");
    f.engine.bindCall("c1");
    await vi.advanceTimersByTimeAsync(0);
    expect(f.log.filter((l) => l.startsWith("setRemote") || l.startsWith("addIce"))).toEqual(["setRemote:answer", "addIce:" + cand("c1", 1).candidate]);
    expect(f.engine.setupPhase).toBe("connecting_media");
  });

  it("an early answer of another call is dropped at the bind", async () => {
    const f = fixture();
    await f.engine.prepareOutboundOffer("peer");
    await f.engine.applyRemoteAnswer("c0", "answer-sdp");
    f.engine.bindCall("c1");
    await vi.advanceTimersByTimeAsync(0);
    expect(f.log).not.toContain("setRemote:answer");
  });

  it("the same answer twice is applied once", async () => {
    const f = fixture();
    await f.engine.prepareOutboundOffer("peer");
    f.engine.bindCall("c1");
    await f.engine.applyRemoteAnswer("c1", "answer-sdp");
    await f.engine.applyRemoteAnswer("c1", "answer-sdp");
    expect(f.log.filter((l) => l === "setRemote:answer")).toHaveLength(1);
  });

  it("a second offer for the call replaces the first connection and its microphone", async () => {
    const f = fixture();
    await f.engine.prepareInboundAnswer("peer", "c1", "offer-sdp");
    await f.engine.prepareInboundAnswer("peer", "c1", "offer-sdp");
    expect(f.peers).toHaveLength(2);
    expect(f.peers[0].closed).toBe(true);
    expect(f.tracks[0].stopped).toBe(true);
    expect(f.peers[1].closed).toBe(false);
    expect(f.tracks[1].stopped).toBe(false);
  });

  it("local candidates wait for the call id and then go out in order", async () => {
    const f = fixture();
    await f.engine.prepareOutboundOffer("peer");
    const pc = f.peers[0];
    pc.candidate("candidate:1 1 udp 1 192.0.2.1 1 typ host");
    pc.candidate("");
    pc.candidate("candidate:2 1 udp 1 198.51.100.1 1 typ srflx", null);
    expect(f.sent).toEqual([]);
    f.engine.bindCall("c1");
    pc.candidate("candidate:3 1 udp 1 203.0.113.1 1 typ relay");
    expect(f.sent.map((s) => [s[0], String(s[1]).split(" ")[0], s[2]])).toEqual([
      ["c1", "candidate:1", "0"],
      ["c1", "candidate:2", null],
      ["c1", "candidate:3", "0"],
    ]);
    expect(f.phases.slice(-1)).toEqual(["ringing_peer"]);
  });

  it("a hang-up while the microphone opens closes it and makes no connection", async () => {
    const f = fixture();
    f.holdMicrophone();
    const placing = f.engine.prepareOutboundOffer("peer");
    await Promise.resolve();
    f.engine.cleanup();
    f.releaseMicrophone();
    await expect(placing).rejects.toThrow("call setup was cancelled");
    expect(f.tracks[0].stopped).toBe(true);
    expect(f.peers).toHaveLength(0);
    expect(f.engine.setupPhase).toBe("idle");
  });

  it("a cleanup naming another call leaves this one alone", async () => {
    const f = fixture();
    await f.engine.prepareInboundAnswer("peer", "c1", "offer-sdp");
    f.engine.cleanup("c0");
    expect(f.peers[0].closed).toBe(false);
    expect(f.tracks[0].stopped).toBe(false);
    f.engine.cleanup("c1");
    expect(f.peers[0].closed).toBe(true);
    expect(f.tracks[0].stopped).toBe(true);
  });

  it("preparation failures name what is missing", async () => {
    const noMedia = fixture();
    noMedia.env.getUserMedia = null;
    await expect(noMedia.engine.prepareOutboundOffer("peer")).rejects.toThrow("media devices are not available");
    const noRtc = fixture();
    noRtc.env.createPeerConnection = null;
    await expect(noRtc.engine.prepareInboundAnswer("peer", "c1", "offer")).rejects.toThrow("WebRTC is not available");
    // The microphone opened before WebRTC was found missing is closed by the caller's cleanup.
    noRtc.engine.cleanup("c1");
    expect(noRtc.tracks[0].stopped).toBe(true);
  });
});

describe("lost connections", () => {
  const rows: {
    name: string;
    steps: (pc: FakePeer) => void;
    advance: number;
    phase: SetupPhase;
    failed: unknown[][];
  }[] = [
    {
      name: "never up and failed: ends at once with dtls_timeout",
      steps: (pc) => pc.conn("failed"),
      advance: 0,
      phase: "connect_failed",
      failed: [["c1", "dtls_timeout"]],
    },
    {
      name: "up, then dropped: connection_lost, no end before the grace ends",
      steps: (pc) => {
        pc.conn("connected");
        pc.ice("disconnected");
      },
      advance: 44999,
      phase: "connection_lost",
      failed: [],
    },
    {
      name: "up, then dropped for the whole grace: network_drop",
      steps: (pc) => {
        pc.conn("connected");
        pc.ice("disconnected");
      },
      advance: 45000,
      phase: "connection_lost",
      failed: [["c1", "network_drop"]],
    },
    {
      name: "up, dropped, recovered within the grace: no end",
      steps: (pc) => {
        pc.conn("connected");
        pc.ice("disconnected");
        vi.advanceTimersByTime(30000);
        pc.ice("connected");
      },
      advance: 60000,
      phase: "connected",
      failed: [],
    },
    {
      name: "up, then the connection fails: network_drop once",
      steps: (pc) => {
        pc.conn("connected");
        pc.conn("failed");
      },
      advance: 60000,
      phase: "connection_lost",
      failed: [["c1", "network_drop"]],
    },
  ];
  it.each(rows)("$name", async ({ steps, advance, phase, failed }) => {
    const f = fixture();
    await f.engine.prepareOutboundOffer("peer");
    f.engine.bindCall("c1");
    await f.engine.applyRemoteAnswer("c1", "answer-sdp");
    steps(f.peers[0]);
    vi.advanceTimersByTime(advance);
    expect(f.engine.setupPhase).toBe(phase);
    expect(f.failed).toEqual(failed);
  });

  it("reports the media outcome once however the connection flaps", async () => {
    const f = fixture();
    await f.engine.prepareOutboundOffer("peer");
    f.engine.bindCall("c1");
    const pc = f.peers[0];
    pc.ice("connected");
    pc.ice("disconnected");
    pc.ice("connected");
    pc.conn("connected");
    expect(f.outcomes).toEqual([["peer", "c1", true]]);
  });

  it("a grace timer of an ended call never ends the next one", async () => {
    const f = fixture();
    await f.engine.prepareOutboundOffer("peer");
    f.engine.bindCall("c1");
    f.peers[0].conn("connected");
    f.peers[0].ice("disconnected");
    await f.engine.prepareInboundAnswer("peer", "c2", "offer-sdp");
    f.peers[1].conn("connected");
    f.peers[0].ice("failed");
    vi.advanceTimersByTime(60000);
    expect(f.failed).toEqual([]);
    expect(f.engine.setupPhase).toBe("connected");
  });
});

describe("microphone input state", () => {
  const source = (energy: number, duration: number) => [
    { id: "s", type: "media-source", kind: "audio", audioLevel: energy, totalAudioEnergy: energy, totalSamplesDuration: duration },
  ];
  it("turns silent after 5 s of silence, muted when muted, unknown when unmuted", async () => {
    const f = fixture();
    const states: string[] = [];
    f.engine.onMicInputState((s) => states.push(s));
    await f.engine.prepareInboundAnswer("peer", "c1", "offer-sdp");
    const pc = f.peers[0];
    pc.stats = source(0, 10);
    await vi.advanceTimersByTimeAsync(4000);
    expect(f.engine.micState).toBe("unknown");
    await vi.advanceTimersByTimeAsync(2000);
    expect(f.engine.micState).toBe("silent");
    f.engine.setMuted(true);
    expect(f.tracks[0].enabled).toBe(false);
    expect(f.engine.micState).toBe("muted");
    f.engine.setMuted(false);
    expect(f.tracks[0].enabled).toBe(true);
    expect(f.engine.micState).toBe("unknown");
    pc.stats = source(0.2, 12);
    await vi.advanceTimersByTimeAsync(1000);
    expect(states).toEqual(["unknown", "silent", "muted", "unknown", "active"]);
  });

  it("a source sampled for less than 3 s is not called silent", async () => {
    const f = fixture();
    await f.engine.prepareInboundAnswer("peer", "c1", "offer-sdp");
    f.peers[0].stats = source(0, 1);
    await vi.advanceTimersByTimeAsync(10000);
    expect(f.engine.micState).toBe("unknown");
  });

  it("writes one stats line a second into the call-media log", async () => {
    const f = fixture();
    await f.engine.prepareInboundAnswer("peer", "c1", "offer-sdp");
    await vi.advanceTimersByTimeAsync(3000);
    expect(f.diagnostics.filter((d) => d.startsWith("[halvo-call] stats ice="))).toHaveLength(3);
    f.engine.cleanup();
    await vi.advanceTimersByTimeAsync(3000);
    expect(f.diagnostics.filter((d) => d.startsWith("[halvo-call] stats "))).toHaveLength(3);
  });
});

describe("ICE configuration of the connection", () => {
  it.each([
    { name: "servers from the backend", servers: async () => [{ urls: ["turn:192.0.2.5:3478"], username: "u", credential: "p" }], urls: ["turn:192.0.2.5:3478"] },
    { name: "a failing lookup falls back to one STUN server", servers: async () => Promise.reject(new Error("x")), urls: ["stun:stun.l.google.com:19302"] },
  ])("$name", async ({ servers, urls }) => {
    const f = fixture({ iceServers: servers });
    await f.engine.prepareOutboundOffer("peer");
    const config = f.peers[0].config as { iceServers: { urls: string[] }[] };
    expect(config.iceServers.flatMap((s) => s.urls)).toEqual(urls);
  });
});

describe("microphone access", () => {
  it.each([
    { name: "granted", result: () => Promise.resolve({ getTracks: () => [new FakeTrack()] }), want: { available: true, denied: false } },
    { name: "refused", result: () => Promise.reject(Object.assign(new Error("no"), { name: "NotAllowedError" })), want: { available: false, denied: true } },
    { name: "no device", result: () => Promise.reject(Object.assign(new Error("no"), { name: "NotFoundError" })), want: { available: false, denied: false } },
  ])("$name", async ({ result, want }) => {
    const f = fixture();
    f.env.getUserMedia = result as never;
    expect(await microphoneAccess(f.env)).toEqual(want);
  });

  it("asks the system first and goes on to the webview whatever it answers", async () => {
    for (const ask of [() => Promise.resolve("unsupported"), () => Promise.reject(new Error("gone"))]) {
      const f = fixture();
      const order: string[] = [];
      const webview = f.env.getUserMedia!;
      f.env.getUserMedia = ((c: never) => {
        order.push("webview");
        return webview(c);
      }) as never;
      const access = await microphoneAccess(f.env, () => {
        order.push("system");
        return ask();
      });
      expect(order).toEqual(["system", "webview"]);
      expect(access).toEqual({ available: true, denied: false });
    }
  });

  it("asks nothing when the webview has no media devices", async () => {
    const f = fixture();
    f.env.getUserMedia = null;
    let asked = false;
    const access = await microphoneAccess(f.env, () => {
      asked = true;
      return Promise.resolve();
    });
    expect(access).toEqual({ available: false, denied: false });
    expect(asked).toBe(false);
  });

  it("stops the probe stream at once", async () => {
    const f = fixture();
    await microphoneAccess(f.env);
    expect(f.tracks[0].stopped).toBe(true);
  });
});
