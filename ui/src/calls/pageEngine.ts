// The page's one call media engine, on the webview's own WebRTC (in the GTK window, the
// injected native engine that offers the same interface).
import { api } from "../api/commands";
import { KEYS, readStored } from "../api/storage";
import { setCallSpeakerphone, startCallAudioSession, stopCallAudioSession } from "../device/bridge";
import type { CallEngineEnv, MediaStreamLike, PeerConnectionLike, TrackLike } from "./peerTypes";

export function pageEngineEnv(): CallEngineEnv {
  const Peer = typeof window !== "undefined" ? window.RTCPeerConnection : undefined;
  const media = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
  return {
    commands: {
      sendCallIceCandidate: (callId, candidate, sdpMid, sdpMLineIndex) =>
        api.sendCallIceCandidate(callId, candidate, sdpMid, sdpMLineIndex),
      failCall: (callId, reason) => api.failCall(callId, reason),
      reportCallMediaIceOutcome: (peerId, callId, connected) => api.reportCallMediaIceOutcome(peerId, callId, connected),
      getCallIceServers: (peerId) => api.getCallIceServers(peerId),
      logCallMediaDiagnostic: (level, message) => api.logCallMediaDiagnostic(level, message),
    },
    createPeerConnection: typeof Peer === "function"
      ? (config) => new Peer(config as RTCConfiguration) as unknown as PeerConnectionLike
      : null,
    getUserMedia:
      media && typeof media.getUserMedia === "function"
        ? (constraints) => media.getUserMedia(constraints) as unknown as Promise<MediaStreamLike>
        : null,
    streamOf: (track: TrackLike) => new MediaStream([track as unknown as MediaStreamTrack]) as unknown as MediaStreamLike,
    audioSession: { start: startCallAudioSession, stop: stopCallAudioSession, setSpeaker: setCallSpeakerphone },
    forceRelay: () => readStored(KEYS.callForceRelayDiagnostic) === "1",
    console,
  };
}
