// The parts of WebRTC the call engine touches. Kept to what both chromium and the GTK window's
// injected native engine offer, so one engine runs on either.
import type { StatsReport } from "./callStats";
import type { IceConfig, IceServerEntry } from "./iceConfig";

export type SessionDescription = { type: string; sdp?: string };
export type CandidateInit = { candidate: string; sdpMid?: string | null; sdpMLineIndex?: number | null };

export type TrackLike = { kind?: string; enabled: boolean; stop(): void };
export type MediaStreamLike = { getTracks(): TrackLike[]; getAudioTracks?(): TrackLike[] };

export type IceCandidateEvent = { candidate: (CandidateInit & { candidate: string }) | null };
export type TrackEvent = { track: TrackLike; streams?: readonly MediaStreamLike[] };
export type IceCandidateErrorEvent = { url?: string; errorCode?: number; errorText?: string };

export type PeerConnectionLike = {
  readonly iceConnectionState: string;
  readonly connectionState: string;
  readonly iceGatheringState: string;
  onicecandidate: ((e: IceCandidateEvent) => void) | null;
  oniceconnectionstatechange: (() => void) | null;
  onconnectionstatechange: (() => void) | null;
  onicegatheringstatechange: (() => void) | null;
  onicecandidateerror?: ((e: IceCandidateErrorEvent) => void) | null;
  ontrack: ((e: TrackEvent) => void) | null;
  addTrack(track: TrackLike, stream: MediaStreamLike): unknown;
  createOffer(): Promise<SessionDescription>;
  createAnswer(): Promise<SessionDescription>;
  setLocalDescription(d: SessionDescription): Promise<void>;
  setRemoteDescription(d: SessionDescription): Promise<void>;
  addIceCandidate(c: CandidateInit): Promise<void>;
  getStats(): Promise<StatsReport>;
  close(): void;
};

// The hidden audio element the remote stream plays in.
export type AudioElementLike = { srcObject: unknown; play(): Promise<void> | undefined; pause(): void };

// The backend commands the engine calls; their failures are the engine's to ignore.
export type CallMediaCommands = {
  sendCallIceCandidate(callId: string, candidate: string, sdpMid: string | null, sdpMLineIndex: number | null): Promise<unknown>;
  failCall(callId: string, reason: "network_drop" | "dtls_timeout"): Promise<unknown>;
  reportCallMediaIceOutcome(peerId: string, callId: string, connected: boolean): Promise<unknown>;
  getCallIceServers(peerId: string): Promise<IceServerEntry[]>;
  logCallMediaDiagnostic(level: "info" | "warn", message: string): Promise<unknown>;
};

export type CallEngineEnv = {
  commands: CallMediaCommands;
  // None when the webview has no WebRTC.
  createPeerConnection: ((config: IceConfig) => PeerConnectionLike) | null;
  // None when the webview has no media devices.
  getUserMedia: ((constraints: { audio: true; video: false }) => Promise<MediaStreamLike>) | null;
  // A stream holding one track, for a remote track that came without a stream.
  streamOf: (track: TrackLike) => MediaStreamLike;
  audioSession: { start(speaker: boolean): unknown; stop(): unknown; setSpeaker(on: boolean): unknown };
  forceRelay: () => boolean;
  console: { info(...args: unknown[]): void; warn(...args: unknown[]): void };
};
