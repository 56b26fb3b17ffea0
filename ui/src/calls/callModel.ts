// The call screen's rules as plain functions: what the overlay shows for a call and a setup
// phase, which tone and which result a call gets, whether a call can be placed, and how the
// elapsed time reads.
import type { SetupPhase } from "./CallMediaEngine";

export type ActiveCall = {
  call_id: string;
  chat_id: string;
  peer_public_key: string;
  peer_device_peer_id?: string;
  direction: "outbound" | "inbound";
  state: "calling" | "ringing" | "connected";
  started_at: string;
  answered_at: string | null;
  remote_sdp: string | null;
  error?: string | null;
};

export type CallLogEntry = {
  call_id: string;
  chat_id: string;
  peer_public_key: string;
  direction: "outbound" | "inbound";
  started_at?: string;
  answered_at?: string | null;
  ended_at: string;
  end_reason: string;
  duration_seconds: number;
};

export type CallStatePayload = { current: ActiveCall | null; ended: CallLogEntry | null };

export type PendingAction = "answer" | "reject" | "hangup" | "timeout" | null;
export type DisplayPhase = SetupPhase | "incoming";

export const UNANSWERED_TIMEOUT_MS = 90000;
export const ENDED_PANEL_MS = 1500;
export const RESULT_TOAST_MS = 3500;
// A ring older than this when first seen is a stale record, not a phone to pick up.
export const RING_FRESH_MS = 45000;

const MEDIA_DONE: readonly SetupPhase[] = ["connected", "connection_lost", "connect_failed"];

export function displayPhase(call: ActiveCall | null, phase: SetupPhase, pending: PendingAction): DisplayPhase {
  if (pending === "answer") {
    return "answering";
  }
  if (call && call.direction === "inbound" && call.state === "ringing") {
    return "incoming";
  }
  if (call && call.state === "connected") {
    return MEDIA_DONE.includes(phase) ? phase : "connecting_media";
  }
  return phase === "idle" ? "finding_route" : phase;
}

export type ProgressTone = "connecting" | "ringback" | null;

export function progressTone(call: ActiveCall | null, phase: SetupPhase, display: DisplayPhase): ProgressTone {
  if (!call || MEDIA_DONE.includes(phase)) {
    return null;
  }
  if (display === "answering" || display === "connecting_media") {
    return "connecting";
  }
  if (call.direction === "inbound" || call.state === "connected") {
    return null;
  }
  if (display === "ringing_peer") {
    return "ringback";
  }
  return (["idle", "preparing_audio", "finding_route", "sending_invite"] as DisplayPhase[]).includes(display)
    ? "connecting"
    : null;
}

export function phaseClass(display: DisplayPhase): string {
  switch (display) {
    case "finding_route":
    case "sending_invite":
      return "phase-mid";
    case "ringing_peer":
    case "answering":
    case "connecting_media":
    case "incoming":
      return "phase-high";
    case "connected":
      return "phase-done";
    case "connect_failed":
    case "connection_lost":
      return "phase-lost";
    default:
      return "phase-low";
  }
}

// m:ss, or h:mm:ss from one hour on.
export function formatElapsed(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const two = (n: number) => String(n).padStart(2, "0");
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  if (hours > 0) {
    return hours + ":" + two(minutes) + ":" + two(s % 60);
  }
  return minutes + ":" + two(s % 60);
}

export function elapsedSeconds(call: ActiveCall, now: number): number {
  const from = Date.parse(call.answered_at ?? call.started_at);
  return Number.isNaN(from) ? 0 : Math.max(0, Math.floor((now - from) / 1000));
}

// Whether the ringtone belongs to this call record: an inbound ring young enough.
export function ringsNow(call: ActiveCall | null, now: number): boolean {
  if (!call || call.direction !== "inbound" || call.state !== "ringing") {
    return false;
  }
  const started = Date.parse(call.started_at);
  return !Number.isNaN(started) && now - started < RING_FRESH_MS;
}

export type Eligibility = "eligible" | "not_direct" | "already_in_call" | "proxy_active" | "transport_loading" | "unverified";

export type EligibilityInput = {
  chat: { chat_type?: string; is_self_chat?: boolean } | null;
  contact: { trust_status?: string; public_key?: string } | null;
  currentCall: ActiveCall | null;
  proxyActive: boolean;
  transportLoading: boolean;
};

export function callEligibility(input: EligibilityInput): Eligibility {
  const { chat, contact } = input;
  if (!chat || chat.is_self_chat || chat.chat_type !== "direct" || !contact) {
    return "not_direct";
  }
  if (input.currentCall) {
    return "already_in_call";
  }
  if (input.proxyActive) {
    return "proxy_active";
  }
  if (contact.trust_status === "verified") {
    return input.transportLoading ? "transport_loading" : "eligible";
  }
  return "unverified";
}

export const ELIGIBILITY_KEYS: Record<Eligibility, string> = {
  eligible: "chat.voiceCall",
  not_direct: "calls.eligibility.notDirect",
  already_in_call: "calls.eligibility.alreadyInCall",
  proxy_active: "calls.eligibility.proxyActive",
  transport_loading: "calls.eligibility.transportLoading",
  // Nothing was tried yet: the title says what would make a call possible.
  unverified: "calls.eligibility.unverified",
};

export function placementFailureKey(code: string | null): string {
  switch (code) {
    case "already_in_call":
      return "calls.eligibility.alreadyInCall";
    case "no_local_microphone":
      return "calls.eligibility.noLocalMic";
    case "calls_disabled_by_proxy":
      return "calls.eligibility.proxyActive";
    case "peer_not_reachable":
      return "calls.result.unreachable";
    default:
      return "calls.result.failed";
  }
}

export function endTone(reason: string): "busy" | "ended" | null {
  if (["busy_remote", "reject_remote", "no_answer", "peer_offline", "no_microphone_remote"].includes(reason)) {
    return "busy";
  }
  if (["hangup_remote", "network_drop", "dtls_timeout", "identity_mismatch", "error"].includes(reason)) {
    return "ended";
  }
  return null;
}

export function endToastKey(entry: CallLogEntry): string | null {
  switch (entry.end_reason) {
    case "busy_remote":
      return "calls.result.busy";
    case "no_answer":
      return entry.direction === "outbound" ? "calls.result.noAnswer" : null;
    case "no_microphone_remote":
      return "calls.result.remoteNoMicrophone";
    case "peer_offline":
      return "calls.result.unreachable";
    case "network_drop":
    case "dtls_timeout":
    case "identity_mismatch":
      return "calls.result.connectionLost";
    default:
      return null;
  }
}
