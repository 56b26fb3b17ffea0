// Reading a peer connection's statistics: the one-line summary the call-media log gets every
// second, and the microphone input state that the call screen warns with.

// A stats report as both chromium and the GTK window's engine give it: records by id.
export type StatsRecord = { id?: string; type?: string; [member: string]: unknown };
export type StatsReport = { forEach(fn: (record: StatsRecord) => void): void };

export type MicInputState = "unknown" | "muted" | "active" | "silent";

// A silent microphone is one that delivered only silence this long, once this much sound
// has been sampled (a freshly opened source reports zero energy for a moment).
export const SILENT_AFTER_MS = 5000;
export const MIN_SAMPLED_SECONDS = 3;

function records(report: StatsReport): StatsRecord[] {
  const out: StatsRecord[] = [];
  report.forEach((r) => out.push(r));
  return out;
}

const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const whole = (v: unknown) => {
  const n = num(v);
  return n === undefined ? "-" : String(Math.trunc(n));
};
const fixed3 = (v: unknown) => {
  const n = num(v);
  return n === undefined ? "-" : n.toFixed(3);
};
const isAudio = (r: StatsRecord) => r.kind === "audio" || r.mediaType === "audio" || r.kind === undefined;

// The candidate pair in use: the transport's selected pair, else one marked selected, else a
// nominated one, else one that succeeded.
export function chosenPair(all: StatsRecord[]): StatsRecord | undefined {
  const pairs = all.filter((r) => r.type === "candidate-pair");
  const transport = all.find((r) => r.type === "transport" && typeof r.selectedCandidatePairId === "string");
  const bySelection = transport ? pairs.find((p) => p.id === transport.selectedCandidatePairId) : undefined;
  return (
    bySelection ??
    pairs.find((p) => p.selected === true) ??
    pairs.find((p) => p.nominated === true) ??
    pairs.find((p) => p.state === "succeeded")
  );
}

function candidateText(candidate: StatsRecord | undefined): string {
  if (!candidate) {
    return "none";
  }
  const parts: string[] = [];
  if (typeof candidate.candidateType === "string") parts.push(candidate.candidateType);
  if (typeof candidate.protocol === "string") parts.push(candidate.protocol);
  if (typeof candidate.relayProtocol === "string") parts.push("relay=" + candidate.relayProtocol);
  if (typeof candidate.networkType === "string") parts.push("net=" + candidate.networkType);
  return parts.length > 0 ? parts.join("/") : "none";
}

function pairStates(all: StatsRecord[]): string {
  const counts = new Map<string, number>();
  for (const r of all) {
    if (r.type === "candidate-pair") {
      const state = typeof r.state === "string" ? r.state : "unknown";
      counts.set(state, (counts.get(state) ?? 0) + 1);
    }
  }
  return counts.size === 0 ? "none" : [...counts].map(([s, n]) => s + ":" + n).join(",");
}

export type ConnectionStates = { iceConnectionState?: string; connectionState?: string };

export function statsLine(report: StatsReport, pc: ConnectionStates): string {
  const all = records(report);
  const byId = new Map(all.filter((r) => typeof r.id === "string").map((r) => [r.id as string, r]));
  const pair = chosenPair(all);
  const transport = all.find((r) => r.type === "transport");
  const out = all.find((r) => r.type === "outbound-rtp" && isAudio(r));
  const inbound = all.find((r) => r.type === "inbound-rtp" && isAudio(r));
  const source = all.find((r) => r.type === "media-source" && isAudio(r));
  const local = pair && typeof pair.localCandidateId === "string" ? byId.get(pair.localCandidateId) : undefined;
  const remote = pair && typeof pair.remoteCandidateId === "string" ? byId.get(pair.remoteCandidateId) : undefined;
  const fields: [string, string][] = [
    ["ice", pc.iceConnectionState ?? "-"],
    ["conn", pc.connectionState ?? "-"],
    ["dtls", typeof transport?.dtlsState === "string" ? transport.dtlsState : "-"],
    ["pairState", typeof pair?.state === "string" ? pair.state : "none"],
    ["nominated", String(pair?.nominated === true)],
    ["writable", String(pair?.writable === true)],
    ["pairs", pairStates(all)],
    ["local", candidateText(local)],
    ["remote", candidateText(remote)],
    ["rtt", fixed3(pair?.currentRoundTripTime)],
    ["stunReqS", whole(pair?.requestsSent)],
    ["stunRespR", whole(pair?.responsesReceived)],
    ["stunReqR", whole(pair?.requestsReceived)],
    ["stunRespS", whole(pair?.responsesSent)],
    ["pairBytesS", whole(pair?.bytesSent)],
    ["pairBytesR", whole(pair?.bytesReceived)],
    ["rtpOutBytes", whole(out?.bytesSent)],
    ["rtpOutPackets", whole(out?.packetsSent)],
    ["rtpInBytes", whole(inbound?.bytesReceived)],
    ["rtpInPackets", whole(inbound?.packetsReceived)],
    ["rtpInLost", whole(inbound?.packetsLost)],
    ["rtpOutEnergy", fixed3(out?.totalAudioEnergy)],
    ["rtpInEnergy", fixed3(inbound?.totalAudioEnergy)],
    ["srcLevel", fixed3(source?.audioLevel)],
    ["srcEnergy", fixed3(source?.totalAudioEnergy)],
    ["srcDuration", fixed3(source?.totalSamplesDuration)],
  ];
  return "stats " + fields.map(([k, v]) => k + "=" + v).join(" ");
}

export type MicReading = { state: MicInputState; silenceStart: number | null };

// The next input state from the audio source's statistics. `previous` carries the state and
// when silence began; a silent stretch shorter than SILENT_AFTER_MS keeps the previous state.
export function micInputState(report: StatsReport, muted: boolean, now: number, previous: MicReading): MicReading {
  if (muted) {
    return { state: "muted", silenceStart: previous.silenceStart };
  }
  const source = records(report).find((r) => r.type === "media-source" && isAudio(r));
  const level = num(source?.audioLevel);
  const energy = num(source?.totalAudioEnergy);
  if (level === undefined && energy === undefined) {
    return { state: "unknown", silenceStart: null };
  }
  if ((level ?? 0) > 0 || (energy ?? 0) > 0) {
    return { state: "active", silenceStart: null };
  }
  const duration = num(source?.totalSamplesDuration);
  if (duration !== undefined && duration < MIN_SAMPLED_SECONDS) {
    return { state: "unknown", silenceStart: previous.silenceStart };
  }
  const silenceStart = previous.silenceStart ?? now;
  return { state: now - silenceStart >= SILENT_AFTER_MS ? "silent" : previous.state, silenceStart };
}
