// The call overlay, always mounted by the main layout: the outgoing, incoming and connected
// states of the current call with their setup phase, answer, decline, mute, speaker and end,
// the 90-second unanswered timeout, and the short "call ended" panel after the peer hung up.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../api/errors";
import { logFailed } from "../../app/failures";
import { useT } from "../../app/LocaleProvider";
import { CheckIcon } from "../../components/icons";
import { canControlSpeakerphone } from "../../device/bridge";
import { answerCall, type CallFlowDeps } from "../../calls/callFlows";
import type { SetupPhase } from "../../calls/CallMediaEngine";
import type { MicInputState } from "../../calls/callStats";
import type { CallTones } from "../../calls/callTones";
import {
  type ActiveCall,
  type CallLogEntry,
  displayPhase,
  elapsedSeconds,
  ENDED_PANEL_MS,
  formatElapsed,
  type PendingAction,
  phaseClass,
  progressTone,
  UNANSWERED_TIMEOUT_MS,
} from "../../calls/callModel";
import { Avatar } from "../main/ChatList";
import { MicIcon, PhoneIcon } from "./callIcons";
import type { ChatRowData, ContactData } from "../main/display";
import { failureText } from "../../api/failureText";

export type OverlayCommands = {
  rejectCall(callId: string): Promise<unknown>;
  hangupCall(callId: string): Promise<unknown>;
  timeoutCall(callId: string): Promise<unknown>;
};

type Props = {
  call: ActiveCall | null;
  lastEnded: CallLogEntry | null;
  contacts: ContactData[];
  chats: ChatRowData[];
  flows: CallFlowDeps;
  commands: OverlayCommands;
  dismissRingtone: (callId: string) => void;
  tones: Pick<CallTones, "startCallProgressTone" | "stopCallProgressTone">;
  onRefresh: () => Promise<void>;
};

function peerName(peerKey: string, chatId: string, contacts: ContactData[], chats: ChatRowData[], fallback: string) {
  const contact = contacts.find((c) => c.public_key === peerKey);
  const chat = chats.find((c) => c.id === chatId);
  return contact?.display_name || chat?.title || fallback;
}

export function CallOverlay(props: Props) {
  const t = useT();
  const { call, flows } = props;
  const engine = flows.engine;
  const [pending, setPending] = useState<PendingAction>(null);
  const [error, setError] = useState("");
  const [muted, setMuted] = useState(false);
  const [speaker, setSpeaker] = useState(false);
  const [mic, setMic] = useState<MicInputState>("unknown");
  const [phase, setPhase] = useState<SetupPhase>(engine.setupPhase);
  const [now, setNow] = useState(() => Date.now());
  const [flash, setFlash] = useState<CallLogEntry | null>(null);
  const flashed = useRef(new Set<string>());
  const pendingRef = useRef<PendingAction>(null);
  const callRef = useRef(call);
  callRef.current = call;
  const callbacks = useRef(props);
  callbacks.current = props;

  useEffect(() => engine.onPhase(setPhase), [engine]);
  useEffect(() => engine.onMicInputState(setMic), [engine]);
  // The element moves between the panel and the empty overlay; a callback ref follows it.
  const audioRef = useCallback((el: HTMLAudioElement | null) => engine.setRemoteAudioElement(el), [engine]);

  // A new call starts from a clean overlay, and nothing of the page keeps the keyboard focus
  // behind it.
  const callId = call?.call_id ?? null;
  useEffect(() => {
    if (callId === null) {
      return;
    }
    pendingRef.current = null;
    setPending(null);
    setError("");
    setMuted(false);
    setSpeaker(false);
    setMic("unknown");
    (document.activeElement as HTMLElement | null)?.blur?.();
  }, [callId]);

  // The peer's answer arrives as the outbound call turning connected.
  const remoteSdp = call?.remote_sdp ?? null;
  const answered = call?.direction === "outbound" && call.state === "connected";
  useEffect(() => {
    if (!answered || !callId || !remoteSdp) {
      return;
    }
    engine.applyRemoteAnswer(callId, remoteSdp).catch((e) => setError(errorText(e, t("common.actionFailed"))));
  }, [answered, callId, remoteSdp, engine, t]);

  // The unanswered timeout, started again by every new record of a call that still rings.
  const waiting = call !== null && (call.state === "calling" || call.state === "ringing");
  useEffect(() => {
    if (!waiting || !call) {
      return;
    }
    const id = call.call_id;
    const timer = window.setTimeout(async () => {
      pendingRef.current = "timeout";
      setPending("timeout");
      // The refresh below shows whatever state the call is in after a refused timeout.
      await callbacks.current.commands.timeoutCall(id).catch(logFailed("timeout_call"));
      pendingRef.current = null;
      setPending(null);
      callbacks.current.onRefresh().catch(logFailed("full refresh"));
    }, UNANSWERED_TIMEOUT_MS);
    return () => window.clearTimeout(timer);
  }, [waiting, call]);

  // The progress tone of the call's setup, silent once media is up or lost.
  const tone = call ? progressTone(call, phase, displayPhase(call, phase, pending)) : null;
  const tones = props.tones;
  useEffect(() => {
    if (callId !== null && tone !== null) {
      tones.startCallProgressTone(callId, tone);
    } else {
      tones.stopCallProgressTone();
    }
  }, [callId, tone, tones]);
  useEffect(() => () => tones.stopCallProgressTone(), [tones]);

  const connected = call?.state === "connected";
  useEffect(() => {
    if (!connected) {
      return;
    }
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [connected]);

  // The short panel for a call the peer hung up, once per call.
  const ended = props.lastEnded;
  useEffect(() => {
    if (call || !ended || ended.end_reason !== "hangup_remote" || flashed.current.has(ended.call_id)) {
      return;
    }
    flashed.current.add(ended.call_id);
    setFlash(ended);
    const timer = window.setTimeout(() => setFlash(null), ENDED_PANEL_MS);
    return () => {
      window.clearTimeout(timer);
      setFlash(null);
    };
  }, [call, ended]);

  const run = useCallback(
    async (action: Exclude<PendingAction, null | "timeout">, job: (c: ActiveCall) => Promise<void>) => {
      const current = callRef.current;
      if (!current || pendingRef.current !== null) {
        return;
      }
      pendingRef.current = action;
      setPending(action);
      setError("");
      try {
        await job(current);
        await callbacks.current.onRefresh();
      } catch (e) {
        setError(failureText(e, t, t("common.actionFailed")));
      } finally {
        pendingRef.current = null;
        setPending(null);
      }
    },
    [t],
  );

  const answer = () =>
    run("answer", async (c) => {
      props.dismissRingtone(c.call_id);
      const contact = props.contacts.find((x) => x.public_key === c.peer_public_key);
      await answerCall(flows, c, contact?.peer_id);
    });
  const decline = () =>
    run("reject", async (c) => {
      engine.cleanup(c.call_id);
      await props.commands.rejectCall(c.call_id);
    });
  const end = () =>
    run("hangup", async (c) => {
      engine.cleanup(c.call_id);
      await props.commands.hangupCall(c.call_id);
    });
  const toggleMute = () => {
    if (!call || pending) {
      return;
    }
    if (mic === "silent" && !muted) {
      // Re-arms the silence detection without muting.
      engine.setMuted(false);
      return;
    }
    engine.setMuted(!muted);
    setMuted(!muted);
  };
  const toggleSpeaker = () => {
    if (!call || pending) {
      return;
    }
    engine.setSpeakerphone(!speaker);
    setSpeaker(!speaker);
  };

  const audioElement = <audio ref={audioRef} className="call-remote-audio" autoPlay playsInline hidden />;

  if (!call) {
    if (!flash) {
      return audioElement;
    }
    const name = peerName(flash.peer_public_key, flash.chat_id, props.contacts, props.chats, t("calls.unknownPeer"));
    return (
      <div className="call-overlay" data-testid="call-overlay" role="dialog" aria-modal="true" aria-labelledby="call-overlay-title">
        <div className="call-panel">
          <span className="call-status-mark call-progress phase-done">
            <CheckIcon size={22} />
          </span>
          <Avatar name={name} className="call-avatar" />
          <div className="call-copy">
            <span className="call-state-label">{t("calls.result.ended")}</span>
            <h2 id="call-overlay-title">{name}</h2>
            <p className="call-phase-line">{formatElapsed(flash.duration_seconds)}</p>
          </div>
        </div>
        {audioElement}
      </div>
    );
  }

  const display = displayPhase(call, phase, pending);
  const name = peerName(call.peer_public_key, call.chat_id, props.contacts, props.chats, t("calls.unknownPeer"));
  const incoming = call.direction === "inbound" && call.state === "ringing";
  const silent = mic === "silent";
  const busy = pending !== null;
  const icon = display === "connected" ? <CheckIcon size={22} /> : connected ? <MicIcon /> : <PhoneIcon />;
  const line =
    connected && display === "connected" ? formatElapsed(elapsedSeconds(call, now)) : t("calls.phase." + display);
  const ending = pending === "reject" || pending === "hangup" || pending === "timeout";

  return (
    <div className="call-overlay" data-testid="call-overlay" role="dialog" aria-modal="true" aria-labelledby="call-overlay-title">
      <div className="call-panel" data-phase={display}>
        <span className={"call-status-mark call-progress " + phaseClass(display)}>{icon}</span>
        <Avatar name={name} className="call-avatar" />
        <div className="call-copy">
          <span className="call-state-label">
            {t(incoming ? "calls.incoming" : connected ? "calls.connected" : "calls.outgoing")}
          </span>
          <h2 id="call-overlay-title">{name}</h2>
          <p className="call-phase-line">{line}</p>
        </div>
        {error && <p className="error inline call-error">{error}</p>}
        {connected && silent && !muted && (
          <p className="call-local-mic-warning" role="status">
            {t("calls.microphoneSilentHint")}
          </p>
        )}
        {audioElement}
        <div className="call-actions">
          {incoming ? (
            <>
              <button type="button" className="call-action call-action-danger" data-action="decline" disabled={busy} onClick={() => void decline()}>
                {t(ending ? "calls.ending" : "calls.decline")}
              </button>
              <button type="button" className="call-action call-action-primary" data-action="answer" disabled={busy} onClick={() => void answer()}>
                {t(pending === "answer" ? "calls.connecting" : "calls.answer")}
              </button>
            </>
          ) : (
            <>
              {connected && (
                <button
                  type="button"
                  className={"call-action call-action-icon call-action-toggle" + (muted || silent ? " is-alert" : "")}
                  data-action="mute"
                  aria-pressed={muted}
                  disabled={busy}
                  onClick={toggleMute}
                >
                  {t(muted ? "calls.unmute" : silent ? "calls.microphoneSilent" : "calls.mute")}
                </button>
              )}
              {connected && canControlSpeakerphone() && (
                <button
                  type="button"
                  className={"call-action call-action-icon call-action-toggle" + (speaker ? " is-active" : "")}
                  data-action="speaker"
                  aria-pressed={speaker}
                  disabled={busy}
                  onClick={toggleSpeaker}
                >
                  {t(speaker ? "calls.speakerOn" : "calls.speakerOff")}
                </button>
              )}
              <button type="button" className="call-action call-action-danger" data-action="end" disabled={busy} onClick={() => void end()}>
                {t(ending ? "calls.ending" : "calls.end")}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
