import { describe, expect, it } from "vitest";
import { answerCall, type CallFlowDeps, placeCall } from "../calls/callFlows";
import type { ActiveCall } from "../calls/callModel";
import type { MicrophoneAccess } from "../calls/microphone";
import { fixture } from "./fake_peer";

type Setup = {
  mic?: MicrophoneAccess;
  confirm?: boolean;
  settingsOpen?: boolean;
  begin?: () => Promise<string>;
  offer?: () => Promise<unknown>;
  answer?: () => Promise<unknown>;
};

function flows(setup: Setup = {}) {
  const f = fixture();
  const calls: string[] = [];
  const prompts: string[] = [];
  const deps: CallFlowDeps = {
    engine: f.engine,
    commands: {
      beginCall: async (chatId, key) => {
        calls.push("begin_call " + chatId + " " + key);
        return setup.begin ? setup.begin() : "c1";
      },
      sendCallOffer: async (callId, sdp) => {
        calls.push("send_call_offer " + callId + " " + sdp);
        return setup.offer?.();
      },
      answerCall: async (callId, sdp) => {
        calls.push("answer_call " + callId + " " + sdp);
        return setup.answer?.();
      },
      noMicrophoneCall: async (callId) => void calls.push("no_microphone_call " + callId),
      hangupCall: async (callId) => void calls.push("hangup_call " + callId),
    },
    microphone: async () => setup.mic ?? { available: true, denied: false },
    confirm: (text) => {
      prompts.push(text);
      return setup.confirm ?? false;
    },
    openAppSettings: () => {
      calls.push("openAppSettings");
      return setup.settingsOpen ?? false;
    },
    t: (key) => key,
  };
  return { f, deps, calls, prompts };
}

const target = { chatId: "chat", publicKey: "key", peerId: "12D3KooPeer" };

describe("placing a call", () => {
  it("sends the offer and binds the call", async () => {
    const { f, deps, calls } = flows();
    expect(await placeCall(deps, target)).toBeNull();
    expect(calls).toEqual(["begin_call chat key", "send_call_offer c1 offer-sdp"]);
    expect(f.engine.boundCallId).toBe("c1");
    expect(f.engine.setupPhase).toBe("ringing_peer");
  });

  it.each([
    ["begin_call refused: nothing to hang up", { begin: () => Promise.reject({ code: "already_in_call", message: "already in call" }) }, "calls.eligibility.alreadyInCall", ["begin_call chat key"]],
    ["proxy", { begin: () => Promise.reject({ code: "calls_disabled_by_proxy", message: "x" }) }, "calls.eligibility.proxyActive", ["begin_call chat key"]],
    ["not verified", { begin: () => Promise.reject({ code: "not_verified", message: "x" }) }, "calls.result.failed", ["begin_call chat key"]],
    [
      "offer undelivered: hung up",
      { offer: () => Promise.reject({ code: "peer_not_reachable", message: "peer not reachable" }) },
      "calls.result.unreachable",
      ["begin_call chat key", "send_call_offer c1 offer-sdp", "hangup_call c1"],
    ],
    ["a page failure", { offer: () => Promise.reject(new Error("boom")) }, "calls.result.failed", ["begin_call chat key", "send_call_offer c1 offer-sdp", "hangup_call c1"]],
  ] as const)("%s", async (_name, setup, toast, sequence) => {
    const { f, deps, calls } = flows(setup as Setup);
    expect(await placeCall(deps, target)).toBe(toast);
    expect(calls).toEqual(sequence);
    expect(f.engine.setupPhase).toBe("idle");
    expect(f.tracks.every((t) => t.stopped)).toBe(true);
  });

  it.each([
    ["no microphone", { mic: { available: false, denied: false } }, "calls.eligibility.noLocalMic", ["no_microphone_call c1"], 0],
    ["refused, settings declined", { mic: { available: false, denied: true } }, "calls.eligibility.noLocalMic", ["no_microphone_call c1"], 1],
    ["refused, nothing opens", { mic: { available: false, denied: true }, confirm: true }, "calls.eligibility.noLocalMic", ["no_microphone_call c1", "openAppSettings"], 1],
    ["refused, settings open", { mic: { available: false, denied: true }, confirm: true, settingsOpen: true }, null, ["no_microphone_call c1", "openAppSettings"], 1],
  ] as const)("%s", async (_name, setup, toast, after, promptCount) => {
    const { f, deps, calls, prompts } = flows(setup as Setup);
    expect(await placeCall(deps, target)).toBe(toast);
    expect(calls.slice(1)).toEqual(after);
    expect(prompts).toHaveLength(promptCount);
    // The microphone was never opened for the call.
    expect(f.tracks).toHaveLength(0);
  });

  it("a hang-up while the offer is on its way is not undone when it arrives", async () => {
    let deliver: () => void = () => {};
    const { f, deps, calls } = flows({ offer: () => new Promise<void>((resolve) => (deliver = resolve)) });
    const placing = placeCall(deps, target);
    for (let i = 0; i < 100 && !calls.includes("send_call_offer c1 offer-sdp"); i++) {
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    expect(f.engine.setupPhase).toBe("sending_invite");
    f.engine.cleanup("c1");
    deliver();
    expect(await placing).toBeNull();
    expect(f.engine.boundCallId).toBeNull();
    expect(f.engine.setupPhase).toBe("idle");
  });
});

describe("answering a call", () => {
  const ringing: ActiveCall = {
    call_id: "c9",
    chat_id: "chat",
    peer_public_key: "key",
    direction: "inbound",
    state: "ringing",
    started_at: "2026-12-27T10:00:00Z",
    answered_at: null,
    remote_sdp: "offer-sdp",
  };

  it("answers with the prepared answer and binds the call", async () => {
    const { f, deps, calls } = flows();
    await answerCall(deps, ringing, "12D3KooPeer");
    expect(calls).toEqual(["answer_call c9 answer-sdp"]);
    expect(f.engine.boundCallId).toBe("c9");
  });

  it.each([
    ["without the caller's offer", { ...ringing, remote_sdp: null }, "12D3KooPeer"],
    ["without the contact's peer id", ringing, undefined],
  ])("fails %s", async (_name, call, peerId) => {
    const { f, deps, calls } = flows();
    await expect(answerCall(deps, call, peerId)).rejects.toThrow("common.actionFailed");
    expect(calls).toEqual([]);
    expect(f.tracks).toHaveLength(0);
  });

  it("a refused answer closes the microphone and the connection", async () => {
    const { f, deps } = flows({ answer: () => Promise.reject({ code: "internal", message: "call answer rejected" }) });
    await expect(answerCall(deps, ringing, "12D3KooPeer")).rejects.toEqual({ code: "internal", message: "call answer rejected" });
    expect(f.peers[0].closed).toBe(true);
    expect(f.tracks[0].stopped).toBe(true);
    expect(f.engine.setupPhase).toBe("idle");
  });

  it("without a microphone ends the call instead", async () => {
    const { deps, calls } = flows({ mic: { available: false, denied: false } });
    await answerCall(deps, ringing, "12D3KooPeer");
    expect(calls).toEqual(["no_microphone_call c9"]);
  });
});
