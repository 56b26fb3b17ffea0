// A scripted peer connection and microphone for the call engine's tests.
import { CallMediaEngine, type SetupPhase } from "../calls/CallMediaEngine";
import type { StatsRecord } from "../calls/callStats";
import type {
  CallEngineEnv,
  CandidateInit,
  IceCandidateEvent,
  MediaStreamLike,
  PeerConnectionLike,
  SessionDescription,
  TrackEvent,
  TrackLike,
} from "../calls/peerTypes";

// A scripted peer connection: it records what the engine does, in order, refuses candidates
// before a remote description exists (as webrtcbin drops them), and lets the test fire its
// events.
export class FakePeer implements PeerConnectionLike {
  iceConnectionState = "new";
  connectionState = "new";
  iceGatheringState = "new";
  onicecandidate: ((e: IceCandidateEvent) => void) | null = null;
  oniceconnectionstatechange: (() => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  onicegatheringstatechange: (() => void) | null = null;
  onicecandidateerror = null;
  ontrack: ((e: TrackEvent) => void) | null = null;
  remote: SessionDescription | null = null;
  closed = false;
  added: string[] = [];
  stats: StatsRecord[] = [];
  constructor(
    readonly config: unknown,
    readonly log: string[],
  ) {}
  addTrack() {
    this.log.push("addTrack");
  }
  async createOffer() {
    this.log.push("createOffer");
    return { type: "offer", sdp: "offer-sdp" };
  }
  async createAnswer() {
    this.log.push("createAnswer");
    return { type: "answer", sdp: "answer-sdp" };
  }
  async setLocalDescription(d: SessionDescription) {
    this.log.push("setLocal:" + d.type);
  }
  async setRemoteDescription(d: SessionDescription) {
    this.log.push("setRemote:" + d.type);
    this.remote = d;
  }
  async addIceCandidate(c: CandidateInit) {
    if (!this.remote) {
      throw new Error("no remote description");
    }
    this.added.push(c.candidate);
    this.log.push("addIce:" + c.candidate);
  }
  async getStats() {
    const list = this.stats;
    return { forEach: (fn: (r: StatsRecord) => void) => list.forEach(fn) };
  }
  close() {
    this.closed = true;
  }
  ice(state: string) {
    this.iceConnectionState = state;
    this.oniceconnectionstatechange?.();
  }
  conn(state: string) {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }
  candidate(line: string, sdpMid: string | null = "0") {
    this.onicecandidate?.({ candidate: { candidate: line, sdpMid, sdpMLineIndex: 0 } });
  }
}

export class FakeTrack implements TrackLike {
  kind = "audio";
  enabled = true;
  stopped = false;
  stop() {
    this.stopped = true;
  }
}

export function fixture(options: { iceServers?: () => Promise<unknown> } = {}) {
  const log: string[] = [];
  const peers: FakePeer[] = [];
  const tracks: FakeTrack[] = [];
  const sent: unknown[][] = [];
  const failed: unknown[][] = [];
  const outcomes: unknown[][] = [];
  const diagnostics: string[] = [];
  let pendingMic: ((s: MediaStreamLike) => void) | null = null;
  let holdMic = false;
  const env: CallEngineEnv = {
    commands: {
      sendCallIceCandidate: async (...a) => void sent.push(a),
      failCall: async (...a) => void failed.push(a),
      reportCallMediaIceOutcome: async (...a) => void outcomes.push(a),
      getCallIceServers: (options.iceServers ?? (async () => [{ urls: ["stun:192.0.2.1:3478"] }])) as never,
      logCallMediaDiagnostic: async (_level, message) => void diagnostics.push(message),
    },
    createPeerConnection: (config) => {
      const pc = new FakePeer(config, log);
      peers.push(pc);
      return pc;
    },
    getUserMedia: () => {
      const track = new FakeTrack();
      tracks.push(track);
      const stream = { getTracks: () => [track] };
      if (holdMic) {
        return new Promise((resolve) => (pendingMic = () => resolve(stream)));
      }
      return Promise.resolve(stream);
    },
    streamOf: (track) => ({ getTracks: () => [track] }),
    audioSession: { start: () => true, stop: () => true, setSpeaker: () => true },
    forceRelay: () => false,
    console: { info: () => {}, warn: () => {} },
  };
  const engine = new CallMediaEngine(env);
  const phases: SetupPhase[] = [];
  engine.onPhase((p) => phases.push(p));
  return {
    engine,
    env,
    log,
    peers,
    tracks,
    sent,
    failed,
    outcomes,
    diagnostics,
    phases,
    holdMicrophone: () => (holdMic = true),
    releaseMicrophone: () => pendingMic?.(undefined as never),
  };
}
