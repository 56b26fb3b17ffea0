// The main layout's view of the backend's current call: the call itself and the last ended
// one from "call-state-changed" (and `get_current_call` at the start), candidates passed to the
// media engine, the ringtone of a fresh inbound ring, and one result toast per ended call.
import { useEffect, useRef, useState } from "react";
import { subscribe } from "../../api/events";
import { logFailure } from "../../app/failures";
import { BoundedSet } from "../../app/refresh";
import type { CallMediaEngine, RemoteIceCandidate } from "../../calls/CallMediaEngine";
import { type ActiveCall, type CallLogEntry, type CallStatePayload, endToastKey, endTone, RESULT_TOAST_MS, ringsNow } from "../../calls/callModel";

export type Ringtone = {
  startCallRingtone(callId: string): unknown;
  stopCallRingtone(callId?: string): unknown;
};

export function useCallTracking(options: {
  engine: CallMediaEngine;
  getCurrentCall: () => Promise<ActiveCall | null>;
  ringtone: Ringtone;
  endTones: { playCallEndTone(kind: "busy" | "ended"): unknown };
  t: (key: string) => string;
}) {
  const { engine, ringtone } = options;
  const [current, setCurrent] = useState<ActiveCall | null>(null);
  const [lastEnded, setLastEnded] = useState<CallLogEntry | null>(null);
  const [toast, setToast] = useState("");
  const toasted = useRef(new BoundedSet(64));
  const opts = useRef(options);
  opts.current = options;

  useEffect(() => {
    // An event that came first knows better than the answer to the first question.
    let evented = false;
    opts.current
      .getCurrentCall()
      .then((call) => !evented && setCurrent(call ?? null))
      .catch((e) => {
        // No call is shown until the next call event says otherwise.
        logFailure("get_current_call", e);
        if (!evented) {
          setCurrent(null);
        }
      });
    const offs = [
      subscribe<CallStatePayload>("call-state-changed", (p) => {
        evented = true;
        const next = p?.current ?? null;
        setCurrent(next);
        if (!next) {
          engine.cleanup(p?.ended?.call_id ?? undefined);
        }
        if (p?.ended) {
          setLastEnded(p.ended);
        }
      }),
      subscribe<RemoteIceCandidate>("call-ice-candidate", (p) => {
        if (p && typeof p.call_id === "string" && typeof p.candidate === "string") {
          engine.addRemoteIceCandidate(p).catch(() => {
            // The engine has logged the refused candidate; the others may still connect.
          });
        }
      }),
    ];
    return () => {
      offs.forEach((off) => off());
      // The layout goes when the profile locks: whatever call the engine holds ends with it,
      // and its microphone closes.
      engine.cleanup();
    };
  }, [engine]);

  // The ringtone follows the current inbound ring; a record older than the ring window (a
  // page opened long after the call began) does not ring.
  useEffect(() => {
    if (current && ringsNow(current, Date.now())) {
      const id = current.call_id;
      ringtone.startCallRingtone(id);
      return () => void ringtone.stopCallRingtone(id);
    }
    ringtone.stopCallRingtone();
    return undefined;
  }, [current, ringtone]);

  useEffect(() => {
    if (!lastEnded || !toasted.current.add(lastEnded.call_id)) {
      return;
    }
    const tone = endTone(lastEnded.end_reason);
    if (tone) {
      opts.current.endTones.playCallEndTone(tone);
    }
    const key = endToastKey(lastEnded);
    if (!key) {
      return;
    }
    setToast(opts.current.t(key));
    const timer = window.setTimeout(() => setToast(""), RESULT_TOAST_MS);
    return () => {
      window.clearTimeout(timer);
      setToast("");
    };
  }, [lastEnded]);

  return { current, lastEnded, toast };
}
