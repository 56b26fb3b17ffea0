import { describe, expect, it } from "vitest";
import type { SetupPhase } from "../calls/CallMediaEngine";
import {
  type ActiveCall,
  callEligibility,
  displayPhase,
  elapsedSeconds,
  endToastKey,
  endTone,
  formatElapsed,
  phaseClass,
  placementFailureKey,
  progressTone,
  ringsNow,
} from "../calls/callModel";

const call = (direction: ActiveCall["direction"], state: ActiveCall["state"], extra: Partial<ActiveCall> = {}): ActiveCall => ({
  call_id: "c1",
  chat_id: "chat",
  peer_public_key: "key",
  direction,
  state,
  started_at: "2026-12-27T10:00:00Z",
  answered_at: null,
  remote_sdp: null,
  ...extra,
});

describe("display phase and progress tone", () => {
  const rows: [string, ActiveCall | null, SetupPhase, "answer" | null, string, string | null][] = [
    // name, call, setup phase, pending, display phase, tone
    ["placing starts", call("outbound", "calling"), "idle", null, "finding_route", "connecting"],
    ["microphone check", call("outbound", "calling"), "checking_microphone", null, "checking_microphone", null],
    ["offer on its way", call("outbound", "calling"), "sending_invite", null, "sending_invite", "connecting"],
    ["peer rings", call("outbound", "calling"), "ringing_peer", null, "ringing_peer", "ringback"],
    ["answered, media not up", call("outbound", "connected"), "ringing_peer", null, "connecting_media", "connecting"],
    ["media up", call("outbound", "connected"), "connected", null, "connected", null],
    ["media lost", call("inbound", "connected"), "connection_lost", null, "connection_lost", null],
    ["media never came", call("outbound", "connected"), "connect_failed", null, "connect_failed", null],
    ["inbound ring", call("inbound", "ringing"), "idle", null, "incoming", null],
    ["inbound, answering", call("inbound", "ringing"), "answering", "answer", "answering", "connecting"],
    ["inbound answered, media coming", call("inbound", "connected"), "connecting_media", null, "connecting_media", "connecting"],
    ["no call", null, "idle", null, "finding_route", null],
  ];
  it.each(rows)("%s", (_name, c, phase, pending, display, tone) => {
    const shown = displayPhase(c, phase, pending);
    expect(shown).toBe(display);
    expect(progressTone(c, phase, shown)).toBe(tone);
  });

  it.each([
    ["checking_microphone", "phase-low"],
    ["preparing_audio", "phase-low"],
    ["finding_route", "phase-mid"],
    ["sending_invite", "phase-mid"],
    ["ringing_peer", "phase-high"],
    ["incoming", "phase-high"],
    ["connected", "phase-done"],
    ["connection_lost", "phase-lost"],
    ["connect_failed", "phase-lost"],
  ] as const)("%s is marked %s", (phase, mark) => expect(phaseClass(phase)).toBe(mark));
});

describe("elapsed time", () => {
  it.each([
    [0, "0:00"],
    [59, "0:59"],
    [61, "1:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3661, "1:01:01"],
    [-5, "0:00"],
  ])("%i s reads %s", (s, text) => expect(formatElapsed(s)).toBe(text));

  it("counts from the answer, else from the start", () => {
    const at = Date.parse("2026-12-27T10:01:30.900Z");
    expect(elapsedSeconds(call("inbound", "connected", { answered_at: "2026-12-27T10:00:30Z" }), at)).toBe(60);
    expect(elapsedSeconds(call("inbound", "connected"), at)).toBe(90);
  });
});

describe("placing eligibility", () => {
  const direct = { id: "chat", chat_type: "direct" };
  const verified = { trust_status: "verified", public_key: "k" };
  const base = { chat: direct, contact: verified, currentCall: null, proxyActive: false, transportLoading: false };
  it.each([
    ["eligible", {}, "eligible"],
    ["self chat", { chat: { ...direct, is_self_chat: true } }, "not_direct"],
    ["group chat", { chat: { id: "g", chat_type: "group" } }, "not_direct"],
    ["no contact", { contact: null }, "not_direct"],
    ["a call is on", { currentCall: call("inbound", "ringing") }, "already_in_call"],
    ["proxy on", { proxyActive: true }, "proxy_active"],
    ["transport still loading", { transportLoading: true }, "transport_loading"],
    ["unverified contact", { contact: { trust_status: "unverified" } }, "unverified"],
    ["unverified while loading", { contact: { trust_status: "pending" }, transportLoading: true }, "unverified"],
    ["the first reason wins", { currentCall: call("outbound", "calling"), proxyActive: true }, "already_in_call"],
  ])("%s", (_name, patch, want) => expect(callEligibility({ ...base, ...patch })).toBe(want));

  it.each([
    ["already_in_call", "calls.eligibility.alreadyInCall"],
    ["no_local_microphone", "calls.eligibility.noLocalMic"],
    ["calls_disabled_by_proxy", "calls.eligibility.proxyActive"],
    ["not_verified", "calls.result.failed"],
    ["peer_not_reachable", "calls.result.unreachable"],
    ["internal", "calls.result.failed"],
    [null, "calls.result.failed"],
  ])("failure %s shows %s", (code, key) => expect(placementFailureKey(code)).toBe(key));
});

describe("ended calls", () => {
  const entry = (reason: string, direction: "inbound" | "outbound" = "outbound") => ({
    call_id: "c",
    chat_id: "chat",
    peer_public_key: "k",
    direction,
    ended_at: "2026-12-27T10:00:00Z",
    end_reason: reason,
    duration_seconds: 0,
  });
  it.each([
    ["busy_remote", "outbound", "busy", "calls.result.busy"],
    ["reject_remote", "outbound", "busy", null],
    ["no_answer", "outbound", "busy", "calls.result.noAnswer"],
    ["no_answer", "inbound", "busy", null],
    ["peer_offline", "outbound", "busy", "calls.result.unreachable"],
    ["no_microphone_remote", "outbound", "busy", "calls.result.remoteNoMicrophone"],
    ["hangup_remote", "outbound", "ended", null],
    ["network_drop", "inbound", "ended", "calls.result.connectionLost"],
    ["dtls_timeout", "outbound", "ended", "calls.result.connectionLost"],
    ["identity_mismatch", "outbound", "ended", "calls.result.connectionLost"],
    ["error", "outbound", "ended", null],
    ["hangup_local", "outbound", null, null],
    ["lock_local", "inbound", null, null],
  ] as const)("%s (%s): tone %s, toast %s", (reason, direction, tone, toast) => {
    expect(endTone(reason)).toBe(tone);
    expect(endToastKey(entry(reason, direction))).toBe(toast);
  });
});

describe("ringing", () => {
  const started = Date.parse("2026-12-27T10:00:00Z");
  it.each([
    ["a fresh inbound ring", call("inbound", "ringing"), started + 1000, true],
    ["a ring seen 45 s late", call("inbound", "ringing"), started + 45000, false],
    ["an outbound call", call("outbound", "calling"), started + 1000, false],
    ["an answered call", call("inbound", "connected"), started + 1000, false],
    ["no call", null, started, false],
  ])("%s", (_name, c, now, want) => expect(ringsNow(c, now)).toBe(want));
});
