// The page's voice-call media: one WebRTC peer connection per call, the microphone stream, the
// remote audio, the trickled ICE candidates in both directions, the setup phase the call screen
// shows, the silent-microphone detection, the grace period after a lost connection and the
// call-media diagnostics. The backend carries the signalling; the call screen drives this.
//
// One engine serves the page. Every preparation starts from a reset, and every await inside a
// preparation checks that no reset happened meanwhile: a call hung up while the microphone was
// still opening must not leave the microphone open or a connection behind.
import { type MicInputState, type MicReading, micInputState, statsLine } from "./callStats";
import { buildIceConfig, candidateType, type IceConfig, serverScheme } from "./iceConfig";
import type {
  AudioElementLike,
  CallEngineEnv,
  CandidateInit,
  MediaStreamLike,
  PeerConnectionLike,
  TrackEvent,
} from "./peerTypes";

export type SetupPhase =
  | "idle"
  | "checking_microphone"
  | "preparing_audio"
  | "finding_route"
  | "sending_invite"
  | "ringing_peer"
  | "answering"
  | "connecting_media"
  | "connected"
  | "connection_lost"
  | "connect_failed";

export type RemoteIceCandidate = {
  call_id: string;
  candidate: string;
  sdp_mid?: string | null;
  sdp_m_line_index?: number | null;
};

export const LOST_GRACE_MS = 45000;
export const STATS_PERIOD_MS = 1000;
const LOG_PREFIX = "[halvo-call] ";

// A preparation that a reset overtook; the caller treats it as any other failure.
export class CallSetupCancelled extends Error {
  constructor() {
    super("call setup was cancelled");
  }
}

type Listener<T> = (value: T) => void;

export class CallMediaEngine {
  private pc: PeerConnectionLike | null = null;
  private localStream: MediaStreamLike | null = null;
  private remoteStream: MediaStreamLike | null = null;
  private audioElement: AudioElementLike | null = null;
  private callId: string | null = null;
  private peerId: string | null = null;
  private outcomeReported = false;
  private failureReported = false;
  private localDispatch = false;
  private remoteDescriptionSet = false;
  // The remote description last set, so that a repeated answer is not applied twice.
  private appliedRemoteSdp: string | null = null;
  // An answer that came before the outbound call was bound.
  private earlyAnswer: { callId: string; sdp: string } | null = null;
  private pendingLocal: CandidateInit[] = [];
  private pendingRemote: RemoteIceCandidate[] = [];
  private mediaConnected = false;
  private statsTimer: ReturnType<typeof setInterval> | null = null;
  private statsRunning = false;
  private lostTimer: ReturnType<typeof setTimeout> | null = null;
  private muted = false;
  private speakerOn = false;
  private mic: MicReading = { state: "unknown", silenceStart: null };
  private phase: SetupPhase = "idle";
  // Raised by every reset; a preparation compares it after each await.
  private generation = 0;
  private readonly phaseListeners = new Set<Listener<SetupPhase>>();
  private readonly micListeners = new Set<Listener<MicInputState>>();

  constructor(private readonly env: CallEngineEnv) {}

  // ---- subscriptions and simple setters

  onPhase(listener: Listener<SetupPhase>): () => void {
    this.phaseListeners.add(listener);
    listener(this.phase);
    return () => this.phaseListeners.delete(listener);
  }

  onMicInputState(listener: Listener<MicInputState>): () => void {
    this.micListeners.add(listener);
    listener(this.mic.state);
    return () => this.micListeners.delete(listener);
  }

  get setupPhase(): SetupPhase {
    return this.phase;
  }

  get micState(): MicInputState {
    return this.mic.state;
  }

  get boundCallId(): string | null {
    return this.callId;
  }

  // Changes with every reset: a caller that awaited something after a preparation compares it
  // to know that the engine still holds that preparation.
  get session(): number {
    return this.generation;
  }

  setSetupPhase(next: SetupPhase): void {
    if (next !== "connection_lost" && next !== "connect_failed") {
      this.clearLostTimer();
    }
    if (next === this.phase) {
      return;
    }
    this.phase = next;
    for (const l of [...this.phaseListeners]) {
      l(next);
    }
  }

  setRemoteAudioElement(element: AudioElementLike | null): void {
    if (element === this.audioElement) {
      return;
    }
    this.audioElement = element;
    if (element && this.remoteStream) {
      this.attachRemote();
    }
  }

  setMuted(flag: boolean): void {
    this.muted = flag;
    for (const t of this.localStream?.getTracks() ?? []) {
      t.enabled = !flag;
    }
    this.mic = { state: this.mic.state, silenceStart: null };
    this.setMic(flag ? "muted" : "unknown");
  }

  setSpeakerphone(flag: boolean): void {
    this.speakerOn = flag;
    this.logFailure("audio session speaker", () => this.env.audioSession.setSpeaker(flag));
  }

  // ---- outbound

  async prepareOutboundOffer(peerId: string): Promise<string> {
    this.reset();
    const gen = this.generation;
    this.setSetupPhase("preparing_audio");
    await this.openMicrophone(gen);
    this.setSetupPhase("finding_route");
    const pc = await this.createPeer(peerId, gen);
    this.addLocalTracks(pc);
    const offer = await pc.createOffer();
    this.check(gen);
    await pc.setLocalDescription(offer);
    this.check(gen);
    if (!offer.sdp) {
      throw new Error("missing local offer SDP");
    }
    this.setSetupPhase("sending_invite");
    return offer.sdp;
  }

  bindCall(callId: string): void {
    this.callId = callId;
    this.localDispatch = true;
    if (this.phase !== "connected") {
      this.setSetupPhase("ringing_peer");
    }
    const queued = this.pendingLocal;
    this.pendingLocal = [];
    for (const c of queued) {
      this.dispatchLocal(callId, c);
    }
    const early = this.earlyAnswer;
    this.earlyAnswer = null;
    if (early && early.callId === callId) {
      this.logFailure("early remote answer", () => this.applyRemoteAnswer(early.callId, early.sdp));
    }
  }

  async applyRemoteAnswer(callId: string, sdp: string): Promise<void> {
    const pc = this.pc;
    if (this.callId === null && pc && !this.remoteDescriptionSet) {
      // The peer can answer before the offer's delivery is confirmed to the page, so before
      // the call is bound; the answer waits for the bind instead of being lost.
      this.earlyAnswer = { callId, sdp };
      return;
    }
    if (callId !== this.callId || !pc || sdp === this.appliedRemoteSdp) {
      return;
    }
    const gen = this.generation;
    this.appliedRemoteSdp = sdp;
    this.setSetupPhase("connecting_media");
    try {
      await pc.setRemoteDescription({ type: "answer", sdp });
    } catch (e) {
      if (gen === this.generation) {
        this.appliedRemoteSdp = null;
      }
      throw e;
    }
    this.check(gen);
    await this.remoteDescriptionApplied(pc);
  }

  // ---- inbound

  async prepareInboundAnswer(peerId: string, callId: string, offerSdp: string): Promise<string> {
    const kept = this.pendingRemote.filter((c) => c.call_id === callId);
    this.reset();
    const gen = this.generation;
    this.setSetupPhase("answering");
    this.callId = callId;
    this.pendingRemote = kept;
    await this.openMicrophone(gen);
    this.setSetupPhase("connecting_media");
    const pc = await this.createPeer(peerId, gen);
    await pc.setRemoteDescription({ type: "offer", sdp: offerSdp });
    this.check(gen);
    this.appliedRemoteSdp = offerSdp;
    await this.remoteDescriptionApplied(pc);
    this.check(gen);
    // The local tracks go in before the answer is made: an answer made without them declines
    // to send (the GTK window's engine even adds a second, receive-only transceiver), and the
    // peer hears silence with no error anywhere.
    this.addLocalTracks(pc);
    const answer = await pc.createAnswer();
    this.check(gen);
    await pc.setLocalDescription(answer);
    this.check(gen);
    if (!answer.sdp) {
      throw new Error("missing local answer SDP");
    }
    return answer.sdp;
  }

  // ---- remote candidates

  async addRemoteIceCandidate(c: RemoteIceCandidate): Promise<void> {
    if (this.callId !== null && c.call_id !== this.callId) {
      return;
    }
    const type = candidateType(c.candidate);
    const pc = this.pc;
    if (!pc || !this.remoteDescriptionSet) {
      this.pendingRemote.push(c);
      this.log(
        "info",
        "remote ICE candidate queued type=" + type + " hasPeerConnection=" + !!pc + " hasRemoteDescription=" + this.remoteDescriptionSet,
      );
      return;
    }
    await this.addRemote(pc, c);
  }

  private async addRemote(pc: PeerConnectionLike, c: RemoteIceCandidate): Promise<void> {
    const type = candidateType(c.candidate);
    try {
      await pc.addIceCandidate({
        candidate: c.candidate,
        sdpMid: c.sdp_mid ?? null,
        sdpMLineIndex: c.sdp_m_line_index ?? null,
      });
      this.log("info", "remote ICE candidate added type=" + type + " sdpMid=" + (c.sdp_mid ?? null));
    } catch (e) {
      this.log("warn", "remote ICE candidate failed type=" + type + " error=" + messageOf(e));
      throw e;
    }
  }

  // Candidates held for this call go in, in arrival order; they are handed to the connection
  // together so that a candidate arriving meanwhile cannot overtake them.
  private async remoteDescriptionApplied(pc: PeerConnectionLike): Promise<void> {
    this.remoteDescriptionSet = true;
    const queued = this.pendingRemote.filter((c) => this.callId === null || c.call_id === this.callId);
    this.pendingRemote = [];
    const results = await Promise.allSettled(queued.map((c) => this.addRemote(pc, c)));
    void results;
  }

  // ---- cleanup

  // Resets the engine unless it holds another call than `callId`: a late cleanup of an old
  // call cannot tear down a newer one.
  cleanup(callId?: string | null): void {
    if (callId !== undefined && callId !== null && this.callId !== null && callId !== this.callId) {
      return;
    }
    this.reset();
  }

  private reset(): void {
    this.generation += 1;
    if (this.statsTimer !== null) {
      clearInterval(this.statsTimer);
      this.statsTimer = null;
    }
    this.clearLostTimer();
    this.logFailure("audio session stop", () => this.env.audioSession.stop());
    this.speakerOn = false;
    const pc = this.pc;
    this.pc = null;
    if (pc) {
      pc.onicecandidate = null;
      pc.oniceconnectionstatechange = null;
      pc.onconnectionstatechange = null;
      pc.onicegatheringstatechange = null;
      pc.ontrack = null;
      if ("onicecandidateerror" in pc) {
        pc.onicecandidateerror = null;
      }
      try {
        pc.close();
      } catch {
        // already closed
      }
    }
    stopTracks(this.localStream);
    this.localStream = null;
    if (this.audioElement) {
      try {
        this.audioElement.pause();
      } catch {
        // an element that cannot pause plays nothing anyway
      }
      this.audioElement.srcObject = null;
    }
    this.remoteStream = null;
    this.callId = null;
    this.peerId = null;
    this.outcomeReported = false;
    this.failureReported = false;
    this.localDispatch = false;
    this.remoteDescriptionSet = false;
    this.appliedRemoteSdp = null;
    this.earlyAnswer = null;
    this.mediaConnected = false;
    this.statsRunning = false;
    this.pendingLocal = [];
    this.pendingRemote = [];
    this.muted = false;
    this.mic = { state: this.mic.state, silenceStart: null };
    this.setMic("unknown");
    this.setSetupPhase("idle");
  }

  // ---- the connection

  private check(gen: number): void {
    if (gen !== this.generation) {
      throw new CallSetupCancelled();
    }
  }

  private async openMicrophone(gen: number): Promise<void> {
    const getUserMedia = this.env.getUserMedia;
    if (!getUserMedia) {
      throw new Error("media devices are not available");
    }
    const stream = await getUserMedia({ audio: true, video: false });
    if (gen !== this.generation) {
      stopTracks(stream);
      throw new CallSetupCancelled();
    }
    this.localStream = stream;
    for (const t of stream.getTracks()) {
      t.enabled = !this.muted;
    }
    const speaker = this.speakerOn;
    this.logFailure("audio session start", () => this.env.audioSession.start(speaker));
  }

  private async iceConfig(peerId: string): Promise<IceConfig> {
    const forced = this.env.forceRelay();
    let servers = null;
    try {
      servers = await this.env.commands.getCallIceServers(peerId);
    } catch (e) {
      // The call goes on with the built-in servers.
      this.log("warn", "get_call_ice_servers failed " + failureOf(e));
      servers = null;
    }
    const { config, lines } = buildIceConfig(Array.isArray(servers) ? servers : null, forced);
    for (const l of lines) {
      this.log(l.level, l.message);
    }
    return config;
  }

  private async createPeer(peerId: string, gen: number): Promise<PeerConnectionLike> {
    const make = this.env.createPeerConnection;
    if (!make) {
      throw new Error("WebRTC is not available");
    }
    this.peerId = peerId;
    const config = await this.iceConfig(peerId);
    this.check(gen);
    const pc = make(config);
    this.pc = pc;
    const mine = () => this.pc === pc;
    pc.onicecandidate = (e) => mine() && this.onLocalCandidate(e.candidate);
    pc.oniceconnectionstatechange = () => mine() && this.onIceState(pc.iceConnectionState);
    pc.onconnectionstatechange = () => mine() && this.onConnectionState(pc.connectionState);
    pc.onicegatheringstatechange = () => mine() && this.log("info", "iceGatheringState=" + pc.iceGatheringState);
    pc.onicecandidateerror = (e) => {
      if (mine()) {
        this.log("warn", "iceCandidateError server=" + serverScheme(e.url) + " code=" + (e.errorCode ?? "") + " text=" + (e.errorText ?? ""));
      }
    };
    pc.ontrack = (e) => mine() && this.onTrack(e);
    this.statsTimer = setInterval(() => void this.pollStats(pc), STATS_PERIOD_MS);
    return pc;
  }

  private addLocalTracks(pc: PeerConnectionLike): void {
    const stream = this.localStream;
    for (const t of stream?.getTracks() ?? []) {
      pc.addTrack(t, stream!);
    }
  }

  private onLocalCandidate(c: (CandidateInit & { candidate: string }) | null): void {
    if (!c || !c.candidate) {
      return;
    }
    const init: CandidateInit = { candidate: c.candidate, sdpMid: c.sdpMid ?? null, sdpMLineIndex: c.sdpMLineIndex ?? null };
    const type = candidateType(c.candidate);
    this.log("info", "local ICE candidate type=" + type + " sdpMid=" + init.sdpMid);
    if (this.callId === null || !this.localDispatch) {
      this.pendingLocal.push(init);
      this.log("info", "local ICE candidate queued type=" + type);
      return;
    }
    this.dispatchLocal(this.callId, init);
  }

  private dispatchLocal(callId: string, c: CandidateInit): void {
    this.log("info", "local ICE candidate dispatch type=" + candidateType(c.candidate));
    this.logFailure("send_call_ice_candidate", () =>
      this.env.commands.sendCallIceCandidate(callId, c.candidate, c.sdpMid ?? null, c.sdpMLineIndex ?? null),
    );
  }

  private onIceState(state: string): void {
    this.log("info", "iceConnectionState=" + state);
    if (state === "checking") {
      this.setSetupPhase("connecting_media");
    } else if (state === "connected" || state === "completed") {
      this.setSetupPhase("connected");
      this.reportOutcome(true);
    } else if (state === "disconnected" || state === "failed") {
      this.enterLost();
      if (state === "failed") {
        this.reportOutcome(false);
      }
    }
  }

  private onConnectionState(state: string): void {
    this.log("info", "connectionState=" + state);
    if (state === "connected") {
      this.mediaConnected = true;
      this.setSetupPhase("connected");
      this.reportOutcome(true);
    } else if (state === "connecting") {
      this.setSetupPhase("connecting_media");
    } else if (state === "failed") {
      this.enterLost();
      this.reportOutcome(false);
      this.mediaFailure();
    }
  }

  private onTrack(e: TrackEvent): void {
    this.log("info", "ontrack kind=" + (e.track?.kind ?? "unknown") + " streams=" + (e.streams?.length ?? 0));
    try {
      this.remoteStream = e.streams && e.streams.length > 0 ? e.streams[0] : this.env.streamOf(e.track);
    } catch (err) {
      this.log("warn", "remote audio play failed error=" + messageOf(err));
      return;
    }
    this.attachRemote();
  }

  private attachRemote(): void {
    const el = this.audioElement;
    if (!el || !this.remoteStream) {
      return;
    }
    el.srcObject = this.remoteStream;
    try {
      Promise.resolve(el.play()).then(
        () => this.log("info", "remote audio play started"),
        (err) => this.log("warn", "remote audio play failed error=" + messageOf(err)),
      );
    } catch (err) {
      this.log("warn", "remote audio play failed error=" + messageOf(err));
    }
  }

  private reportOutcome(connected: boolean): void {
    if (this.outcomeReported || !this.peerId || !this.callId) {
      return;
    }
    this.outcomeReported = true;
    const [peerId, callId] = [this.peerId, this.callId];
    this.logFailure("report_call_media_ice_outcome", () => this.env.commands.reportCallMediaIceOutcome(peerId, callId, connected));
    this.log("info", "ice outcome reported connected=" + connected);
  }

  private enterLost(): void {
    this.setSetupPhase(this.mediaConnected ? "connection_lost" : "connect_failed");
    if (this.mediaConnected && this.lostTimer === null) {
      this.lostTimer = setTimeout(() => {
        this.lostTimer = null;
        if (this.phase === "connection_lost" && this.callId !== null) {
          this.log("warn", "connection lost grace elapsed; ending call locally");
          this.mediaFailure();
        }
      }, LOST_GRACE_MS);
    }
  }

  private clearLostTimer(): void {
    if (this.lostTimer !== null) {
      clearTimeout(this.lostTimer);
      this.lostTimer = null;
    }
  }

  private mediaFailure(): void {
    if (this.failureReported || this.callId === null) {
      return;
    }
    this.failureReported = true;
    this.enterLost();
    const callId = this.callId;
    const reason = this.mediaConnected ? "network_drop" : "dtls_timeout";
    this.logFailure("fail_call", () => this.env.commands.failCall(callId, reason));
  }

  private async pollStats(pc: PeerConnectionLike): Promise<void> {
    if (this.statsRunning || this.pc !== pc) {
      return;
    }
    this.statsRunning = true;
    try {
      const report = await pc.getStats();
      if (this.pc !== pc) {
        return;
      }
      this.log("info", statsLine(report, pc));
      const next = micInputState(report, this.muted, Date.now(), this.mic);
      this.mic = { state: this.mic.state, silenceStart: next.silenceStart };
      this.setMic(next.state);
    } catch {
      // A connection that cannot give statistics just logs none this second.
    } finally {
      if (this.pc === pc) {
        this.statsRunning = false;
      }
    }
  }

  private setMic(state: MicInputState): void {
    if (state === this.mic.state) {
      return;
    }
    this.mic = { state, silenceStart: this.mic.silenceStart };
    for (const l of [...this.micListeners]) {
      l(state);
    }
  }

  // ---- diagnostics

  private log(level: "info" | "warn", message: string): void {
    const line = LOG_PREFIX + message;
    if (level === "warn") {
      this.env.console.warn(line);
    } else {
      this.env.console.info(line);
    }
    this.env.commands.logCallMediaDiagnostic(level, line).catch((e) => {
      // The line is on the console already; the refusal to keep it in the call log goes there
      // too, and is not sent again (that would loop).
      this.env.console.warn(LOG_PREFIX + "log_call_media_diagnostic failed " + failureOf(e));
    });
  }

  // Runs a command or host call whose failure the call goes on without, and logs its failure
  // (a throw or a rejection) as a warning.
  private logFailure(what: string, run: () => unknown): void {
    const failed = (e: unknown) => this.log("warn", what + " failed " + failureOf(e));
    try {
      void Promise.resolve(run()).catch(failed);
    } catch (e) {
      failed(e);
    }
  }
}

function stopTracks(stream: MediaStreamLike | null): void {
  for (const t of stream?.getTracks() ?? []) {
    try {
      t.stop();
    } catch {
      // already stopped
    }
  }
}

// "code=<code> error=<text>" of a command's failure ("code=none" for one without a code).
function failureOf(e: unknown): string {
  const code = e && typeof e === "object" && typeof (e as { code?: unknown }).code === "string" ? (e as { code: string }).code : "none";
  return "code=" + code + " error=" + messageOf(e);
}

function messageOf(e: unknown): string {
  if (e instanceof Error) {
    return e.message;
  }
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}
