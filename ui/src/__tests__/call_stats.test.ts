import { describe, expect, it } from "vitest";
import { chosenPair, type StatsRecord, statsLine } from "../calls/callStats";
import { buildIceConfig, candidateType, FALLBACK_STUN_URL, serverScheme } from "../calls/iceConfig";

const report = (list: StatsRecord[]) => ({ forEach: (fn: (r: StatsRecord) => void) => list.forEach(fn) });

describe("ICE configuration", () => {
  const turn = { urls: ["turn:192.0.2.9:3478?transport=udp"], username: "user", credential: "secret" };
  const stun = { urls: ["stun:192.0.2.8:3478"], username: null, credential: null };
  it.each([
    { name: "forced with a TURN server: relay only", servers: [stun, turn], forced: true, policy: "relay", warn: "FORCE-RELAY diagnostic active: iceTransportPolicy=relay" },
    { name: "forced with STUN only: default policy", servers: [stun], forced: true, policy: undefined, warn: "FORCE-RELAY requested but no TURN urls; using default policy" },
    { name: "forced, lookup failed: STUN fallback", servers: null, forced: true, policy: undefined, warn: "FORCE-RELAY requested but ICE config fell back to stun-only; using default policy" },
    { name: "not forced, TURN present: default policy", servers: [turn], forced: false, policy: undefined, warn: null },
    { name: "empty list: STUN fallback", servers: [], forced: false, policy: undefined, warn: null },
  ])("$name", ({ servers, forced, policy, warn }) => {
    const { config, lines } = buildIceConfig(servers, forced);
    expect(config.iceTransportPolicy).toBe(policy);
    expect(lines.filter((l) => l.level === "warn").map((l) => l.message)).toEqual(warn ? [warn] : []);
    if (!servers || servers.length === 0) {
      expect(config.iceServers).toEqual([{ urls: [FALLBACK_STUN_URL] }]);
      expect(lines.map((l) => l.message)).toContain("ICE config fallback=stun-only");
    }
  });

  it("passes credentials only where present and names the kinds", () => {
    const { config, lines } = buildIceConfig(
      [{ urls: ["stun:192.0.2.8:3478"], username: null, credential: null }, { urls: ["turns:192.0.2.9:5349"], username: "u", credential: "c" }, { urls: ["http://x"] }],
      false,
    );
    expect(config.iceServers).toEqual([
      { urls: ["stun:192.0.2.8:3478"] },
      { urls: ["turns:192.0.2.9:5349"], username: "u", credential: "c" },
      { urls: ["http://x"] },
    ]);
    expect(lines[0].message).toBe("ICE config prepared servers=3 kinds=stun,turn,unknown turnUrls=1");
  });

  it.each([
    ["candidate:1 1 udp 2122260223 192.0.2.1 5000 typ host generation 0", "host"],
    ["candidate:2 1 udp 1686052607 198.51.100.1 5000 typ srflx raddr 0.0.0.0 rport 0", "srflx"],
    ["candidate:3 1 udp 1", "unknown"],
  ])("candidate type of %s", (line, type) => expect(candidateType(line)).toBe(type));

  it.each([
    ["turns:a:5349", "turns"],
    ["turn:a:3478", "turn"],
    ["stuns:a", "stuns"],
    ["stun:a", "stun"],
    ["http://a", "unknown"],
  ])("scheme of %s", (url, scheme) => expect(serverScheme(url)).toBe(scheme));
});

describe("stats line", () => {
  const pairs = (extra: Partial<StatsRecord>[] = []) => [
    { id: "p1", type: "candidate-pair", state: "succeeded", localCandidateId: "l1", remoteCandidateId: "r1" },
    { id: "p2", type: "candidate-pair", state: "in-progress", nominated: true, localCandidateId: "l2", remoteCandidateId: "r1" },
    ...extra.map((e, i) => ({ id: "x" + i, type: "candidate-pair", ...e })),
  ];
  it.each([
    { name: "the transport's selected pair wins", list: [...pairs(), { id: "t", type: "transport", selectedCandidatePairId: "p1" }], pair: "p1" },
    { name: "then a pair marked selected", list: pairs([{ state: "waiting", selected: true }]), pair: "x0" },
    { name: "then a nominated pair", list: pairs(), pair: "p2" },
    { name: "then a succeeded pair", list: pairs().slice(0, 1), pair: "p1" },
    { name: "none without pairs", list: [], pair: undefined },
  ])("$name", ({ list, pair }) => expect(chosenPair(list)?.id).toBe(pair));

  it("writes every field, with absent values marked", () => {
    const line = statsLine(
      report([
        { id: "t", type: "transport", selectedCandidatePairId: "p1", dtlsState: "connected" },
        {
          id: "p1",
          type: "candidate-pair",
          state: "succeeded",
          nominated: true,
          localCandidateId: "l1",
          remoteCandidateId: "r1",
          currentRoundTripTime: 0.0123,
          requestsSent: 4,
          responsesReceived: 3,
          bytesSent: 1000.7,
        },
        { id: "p2", type: "candidate-pair", state: "failed" },
        { id: "l1", type: "local-candidate", candidateType: "relay", protocol: "udp", relayProtocol: "tls", networkType: "wifi" },
        { id: "o", type: "outbound-rtp", kind: "audio", bytesSent: 500, packetsSent: 25 },
        { id: "s", type: "media-source", kind: "audio", audioLevel: 0.5, totalAudioEnergy: 1.23456, totalSamplesDuration: 4 },
      ]),
      { iceConnectionState: "connected", connectionState: "connected" },
    );
    expect(line).toBe(
      "stats ice=connected conn=connected dtls=connected pairState=succeeded nominated=true writable=false" +
        " pairs=succeeded:1,failed:1 local=relay/udp/relay=tls/net=wifi remote=none rtt=0.012" +
        " stunReqS=4 stunRespR=3 stunReqR=- stunRespS=- pairBytesS=1000 pairBytesR=-" +
        " rtpOutBytes=500 rtpOutPackets=25 rtpInBytes=- rtpInPackets=- rtpInLost=- rtpOutEnergy=- rtpInEnergy=-" +
        " srcLevel=0.500 srcEnergy=1.235 srcDuration=4.000",
    );
  });

  it("an empty report", () => {
    expect(statsLine(report([]), {})).toBe(
      "stats ice=- conn=- dtls=- pairState=none nominated=false writable=false pairs=none local=none remote=none" +
        " rtt=- stunReqS=- stunRespR=- stunReqR=- stunRespS=- pairBytesS=- pairBytesR=- rtpOutBytes=- rtpOutPackets=-" +
        " rtpInBytes=- rtpInPackets=- rtpInLost=- rtpOutEnergy=- rtpInEnergy=- srcLevel=- srcEnergy=- srcDuration=-",
    );
  });
});
