// @vitest-environment jsdom
// The call overlay in a document, driven by call records as "call-state-changed" brings them:
// the buttons of each state, one action at a time, the unanswered timeout and the short panel
// after the peer hung up.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocaleProvider } from "../app/LocaleProvider";
import type { CallFlowDeps } from "../calls/callFlows";
import type { ActiveCall, CallLogEntry } from "../calls/callModel";
import { CallOverlay } from "../screens/call/CallOverlay";
import { fixture } from "./fake_peer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// jsdom plays no media.
HTMLMediaElement.prototype.pause = () => {};

const startedAt = "2026-12-27T10:00:00Z";
const record = (patch: Partial<ActiveCall>): ActiveCall => ({
  call_id: "c1",
  chat_id: "chat",
  peer_public_key: "alice-key",
  direction: "inbound",
  state: "ringing",
  started_at: startedAt,
  answered_at: null,
  remote_sdp: "offer-sdp",
  ...patch,
});

let host: HTMLDivElement;
let root: Root;
let sent: string[];
let tones: string[];
let hold: Promise<void> | null;
let flows: CallFlowDeps;

function show(call: ActiveCall | null, lastEnded: CallLogEntry | null = null) {
  act(() =>
    root.render(
      createElement(
        LocaleProvider,
        null,
        createElement(CallOverlay, {
          call,
          lastEnded,
          contacts: [{ local_id: "a", display_name: "Alice", public_key: "alice-key", peer_id: "12D3KooAlice" }],
          chats: [],
          flows,
          commands: {
            rejectCall: async (id) => {
              sent.push("reject_call " + id);
              await hold;
            },
            hangupCall: async (id) => void sent.push("hangup_call " + id),
            timeoutCall: async (id) => void sent.push("timeout_call " + id),
          },
          dismissRingtone: (id) => sent.push("dismiss " + id),
          tones: { startCallProgressTone: (id, kind) => void tones.push(id + " " + kind), stopCallProgressTone: () => void tones.push("stop") },
          onRefresh: async () => {},
        }),
      ),
    ),
  );
}

const buttons = () => [...host.querySelectorAll<HTMLButtonElement>(".call-actions button")].map((b) => b.dataset.action);
const click = (action: string) =>
  act(async () => host.querySelector<HTMLButtonElement>("[data-action=" + action + "]")!.click());

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.parse(startedAt) + 1000);
  sent = [];
  tones = [];
  hold = null;
  const f = fixture();
  flows = {
    engine: f.engine,
    commands: {
      beginCall: async () => "c1",
      sendCallOffer: async () => null,
      answerCall: async (id, sdp) => void sent.push("answer_call " + id + " " + sdp),
      noMicrophoneCall: async (id) => void sent.push("no_microphone_call " + id),
      hangupCall: async (id) => void sent.push("hangup_call " + id),
    },
    microphone: async () => ({ available: true, denied: false }),
    confirm: () => false,
    openAppSettings: () => false,
    t: (k) => k,
  };
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

describe("call overlay", () => {
  it.each([
    ["an incoming ring", record({}), ["decline", "answer"], "Incoming call", "Wants to talk"],
    ["an outbound call placing", record({ direction: "outbound", state: "calling", remote_sdp: null }), ["end"], "Calling", "Finding route"],
    ["a connected call before its media", record({ state: "connected", answered_at: startedAt }), ["mute", "end"], "Connected", "Connecting audio"],
  ])("%s", (_name, call, actions, label, line) => {
    show(call);
    expect(buttons()).toEqual(actions);
    expect(host.querySelector(".call-state-label")!.textContent).toBe(label);
    expect(host.querySelector(".call-phase-line")!.textContent).toBe(line);
    expect(host.querySelector("#call-overlay-title")!.textContent).toBe("Alice");
  });

  it("plays the connecting tone while placing and none for an incoming ring", () => {
    show(record({ direction: "outbound", state: "calling", remote_sdp: null }));
    expect(tones).toEqual(["c1 connecting"]);
    show(record({ call_id: "c2" }));
    expect(tones.slice(-1)).toEqual(["stop"]);
  });

  it("answers with the engine's answer and stops the ringtone", async () => {
    show(record({}));
    await click("answer");
    expect(sent).toEqual(["dismiss c1", "answer_call c1 answer-sdp"]);
    expect(flows.engine.boundCallId).toBe("c1");
  });

  it("runs one action at a time", async () => {
    let release: () => void = () => {};
    hold = new Promise((resolve) => (release = resolve));
    show(record({}));
    await click("decline");
    expect([...host.querySelectorAll<HTMLButtonElement>(".call-actions button")].every((b) => b.disabled)).toBe(true);
    expect(host.querySelector("[data-action=decline]")!.textContent).toBe("Ending...");
    await click("answer");
    expect(sent).toEqual(["reject_call c1"]);
    await act(async () => release());
    expect(host.querySelector<HTMLButtonElement>("[data-action=answer]")!.disabled).toBe(false);
  });

  it("a failed action shows the page's sentence and leaves the call", async () => {
    flows.commands.answerCall = async () => Promise.reject({ code: "internal", message: "call answer rejected" });
    show(record({}));
    await click("answer");
    // The backend's own words stay out: the page's sentence in the interface language.
    expect(host.querySelector(".call-error")!.textContent).toBe("The action failed. Please try again.");
    expect(buttons()).toEqual(["decline", "answer"]);
  });

  it("ends an unanswered call after 90 s, counted from its latest record", async () => {
    show(record({}));
    await act(async () => vi.advanceTimersByTime(60000));
    show(record({}));
    await act(async () => vi.advanceTimersByTime(89999));
    expect(sent).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(sent).toEqual(["timeout_call c1"]);
  });

  it("never times out a connected call", async () => {
    show(record({ state: "connected", answered_at: startedAt }));
    await act(async () => vi.advanceTimersByTime(200000));
    expect(sent).toEqual([]);
  });

  it.each([
    ["the peer hung up: the ended panel shows briefly", "hangup_remote", true],
    ["we hung up: nothing shows", "hangup_local", false],
  ])("%s", async (_name, reason, flashes) => {
    show(record({ state: "connected", answered_at: startedAt }));
    const ended = { call_id: "c1", chat_id: "chat", peer_public_key: "alice-key", direction: "inbound" as const, ended_at: startedAt, end_reason: reason, duration_seconds: 75 };
    show(null, ended);
    expect(!!host.querySelector(".call-panel")).toBe(flashes);
    if (flashes) {
      expect(host.querySelector(".call-phase-line")!.textContent).toBe("1:15");
      expect(host.querySelector(".call-state-label")!.textContent).toBe("Call ended");
    }
    await act(async () => vi.advanceTimersByTime(1500));
    expect(host.querySelector(".call-panel")).toBeNull();
    show(null, ended);
    expect(host.querySelector(".call-panel")).toBeNull();
  });
});
