// @vitest-environment jsdom
// The main layout's tracking of the backend's call through its events: the current call, the
// ringtone of a fresh inbound ring, candidates passed to the engine, the engine's cleanup when
// no call remains, and one end tone and toast per ended call.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { events } from "../api/transport";
import type { ActiveCall, CallLogEntry } from "../calls/callModel";
import { useCallTracking } from "../screens/call/useCallTracking";
import { fixture } from "./fake_peer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const now = Date.parse("2026-12-27T10:00:10Z");
const ring = (id: string, startedAt = "2026-12-27T10:00:00Z"): ActiveCall => ({
  call_id: id,
  chat_id: "chat",
  peer_public_key: "k",
  direction: "inbound",
  state: "ringing",
  started_at: startedAt,
  answered_at: null,
  remote_sdp: "offer-sdp",
});
const ended = (id: string, reason: string): CallLogEntry => ({
  call_id: id,
  chat_id: "chat",
  peer_public_key: "k",
  direction: "outbound",
  ended_at: "2026-12-27T10:01:00Z",
  end_reason: reason,
  duration_seconds: 0,
});

let host: HTMLDivElement;
let root: Root;
let sounds: string[];
let seen: { current: ActiveCall | null; toast: string };
let f: ReturnType<typeof fixture>;

function Probe(props: { first: ActiveCall | null }) {
  const calls = useCallTracking({
    engine: f.engine,
    getCurrentCall: async () => props.first,
    ringtone: {
      startCallRingtone: (id) => sounds.push("ring " + id),
      stopCallRingtone: (id) => sounds.push("stop " + (id ?? "all")),
    },
    endTones: { playCallEndTone: (kind) => sounds.push("end " + kind) },
    t: (key) => key,
  });
  seen = { current: calls.current, toast: calls.toast };
  return null;
}

async function mount(first: ActiveCall | null = null) {
  await act(async () => root.render(createElement(Probe, { first })));
}
const emit = (name: string, payload: unknown) => act(async () => events.dispatch(name, payload));

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(now);
  sounds = [];
  f = fixture();
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

describe("call tracking", () => {
  it("rings a fresh inbound call and stops when it is answered", async () => {
    await mount();
    await emit("call-state-changed", { current: ring("c1"), ended: null });
    expect(seen.current?.call_id).toBe("c1");
    expect(sounds).toEqual(["stop all", "ring c1"]);
    await emit("call-state-changed", { current: { ...ring("c1"), state: "connected" }, ended: null });
    expect(sounds.slice(2)).toEqual(["stop c1", "stop all"]);
  });

  it("does not ring a record of a call that began 45 s before it was seen", async () => {
    await mount(ring("c1", "2026-12-27T09:59:25Z"));
    expect(seen.current?.call_id).toBe("c1");
    expect(sounds.filter((s) => s.startsWith("ring"))).toEqual([]);
  });

  it("takes the current call from the backend at the start", async () => {
    await mount(ring("c7"));
    expect(seen.current?.call_id).toBe("c7");
    expect(sounds).toContain("ring c7");
  });

  it("passes candidates of the call to the engine and cleans it up when the call ends", async () => {
    await mount();
    await f.engine.prepareInboundAnswer("peer", "c1", "offer-sdp");
    await emit("call-ice-candidate", { call_id: "c1", candidate: "candidate:1 1 udp 1 192.0.2.1 1 typ host", sdp_mid: "0", sdp_m_line_index: 0 });
    expect(f.peers[0].added).toHaveLength(1);
    await emit("call-state-changed", { current: null, ended: ended("c0", "hangup_local") });
    expect(f.peers[0].closed).toBe(false);
    await emit("call-state-changed", { current: null, ended: ended("c1", "hangup_remote") });
    expect(f.peers[0].closed).toBe(true);
    expect(f.tracks[0].stopped).toBe(true);
  });

  it("gives each ended call one end tone and one toast", async () => {
    await mount();
    await emit("call-state-changed", { current: null, ended: ended("c1", "busy_remote") });
    expect(seen.toast).toBe("calls.result.busy");
    await emit("call-state-changed", { current: null, ended: ended("c1", "busy_remote") });
    expect(sounds.filter((s) => s.startsWith("end"))).toEqual(["end busy"]);
    await act(async () => vi.advanceTimersByTime(3500));
    expect(seen.toast).toBe("");
    await emit("call-state-changed", { current: null, ended: ended("c2", "hangup_local") });
    expect(seen.toast).toBe("");
    expect(sounds.filter((s) => s.startsWith("end"))).toEqual(["end busy"]);
  });

  it("closes the engine's call when the layout goes", async () => {
    await mount();
    await f.engine.prepareInboundAnswer("peer", "c1", "offer-sdp");
    act(() => root.unmount());
    expect(f.tracks[0].stopped).toBe(true);
    root = createRoot(host);
  });
});
