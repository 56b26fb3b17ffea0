// Placing and answering a call: the steps between the backend's call commands, the microphone
// and the media engine, with what the user is told when a step fails. The screens give the
// commands and the prompts; the functions hold no state of their own.
import { errorCode } from "../api/errors";
import { logFailed, logFailure } from "../app/failures";
import type { CallMediaEngine } from "./CallMediaEngine";
import { type ActiveCall, placementFailureKey } from "./callModel";
import type { MicrophoneAccess } from "./microphone";

export type CallCommands = {
  beginCall(chatId: string, peerPublicKey: string): Promise<string>;
  sendCallOffer(callId: string, offerSdp: string): Promise<unknown>;
  answerCall(callId: string, answerSdp: string): Promise<unknown>;
  noMicrophoneCall(callId: string): Promise<unknown>;
  hangupCall(callId: string): Promise<unknown>;
};

export type CallFlowDeps = {
  commands: CallCommands;
  engine: CallMediaEngine;
  microphone: () => Promise<MicrophoneAccess>;
  // The window's confirmation box; true when the user agreed.
  confirm: (text: string) => boolean;
  // True when the system settings opened (never on the desktop).
  openAppSettings: () => boolean;
  t: (key: string) => string;
};

// Ends a call that has no microphone and, when the webview refused access, offers the system
// settings. True when the settings were opened.
async function noMicrophone(deps: CallFlowDeps, callId: string, access: MicrophoneAccess): Promise<boolean> {
  await deps.commands.noMicrophoneCall(callId);
  if (access.denied && deps.confirm(deps.t("calls.openMicSettingsPrompt"))) {
    return deps.openAppSettings();
  }
  return false;
}

export type PlaceTarget = { chatId: string; publicKey: string; peerId: string };

// Places a call to the contact of a chat. Resolves with the toast to show (a catalogue key),
// or null when the call went out.
export async function placeCall(deps: CallFlowDeps, target: PlaceTarget): Promise<string | null> {
  const { engine, commands } = deps;
  let callId: string | null = null;
  try {
    engine.setSetupPhase("checking_microphone");
    callId = await commands.beginCall(target.chatId, target.publicKey);
    const access = await deps.microphone();
    if (!access.available) {
      engine.cleanup(callId);
      // The toast says there is no microphone either way.
      const opened = await noMicrophone(deps, callId, access).catch((e) => {
        logFailure("no_microphone_call", e);
        return false;
      });
      return opened ? null : "calls.eligibility.noLocalMic";
    }
    const sdp = await engine.prepareOutboundOffer(target.peerId);
    const session = engine.session;
    await commands.sendCallOffer(callId, sdp);
    // The offer can take many seconds to deliver; a hang-up meanwhile reset the engine, and a
    // late bind must not bring the ended call back to life.
    if (engine.session === session) {
      engine.bindCall(callId);
    }
    return null;
  } catch (e) {
    engine.cleanup(callId);
    if (callId !== null) {
      // The toast says the placement failed; a refused hang-up is only logged.
      await commands.hangupCall(callId).catch(logFailed("hangup_call"));
    }
    return placementFailureKey(errorCode(e));
  }
}

// Answers an inbound ringing call. Throws what the overlay's error line shows.
export async function answerCall(deps: CallFlowDeps, call: ActiveCall, peerId: string | null | undefined): Promise<void> {
  const access = await deps.microphone();
  if (!access.available) {
    await noMicrophone(deps, call.call_id, access);
    return;
  }
  if (!call.remote_sdp || !peerId) {
    throw new Error(deps.t("common.actionFailed"));
  }
  try {
    const sdp = await deps.engine.prepareInboundAnswer(peerId, call.call_id, call.remote_sdp);
    const session = deps.engine.session;
    await deps.commands.answerCall(call.call_id, sdp);
    if (deps.engine.session === session) {
      deps.engine.bindCall(call.call_id);
    }
  } catch (e) {
    deps.engine.cleanup(call.call_id);
    throw e;
  }
}
