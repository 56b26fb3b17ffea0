// What the main layout shares with the chat pane about calls: the page's media engine, the
// current call and the call steps; and the chat header's call button built on them.
import { createContext, type ReactNode, useContext, useMemo, useRef, useState } from "react";
import { api } from "../../api/commands";
import { logFailed } from "../../app/failures";
import { useT } from "../../app/LocaleProvider";
import { openAppSettings } from "../../device/bridge";
import { type CallFlowDeps, placeCall } from "../../calls/callFlows";
import { CallMediaEngine } from "../../calls/CallMediaEngine";
import { type ActiveCall, callEligibility, ELIGIBILITY_KEYS } from "../../calls/callModel";
import { microphoneAccess } from "../../calls/microphone";
import { pageEngineEnv } from "../../calls/pageEngine";
import type { ChatRowData, ContactData } from "../main/display";

// `proxyActive`: a proxy is in use (the status's proxy is enabled), which rules calls out.
export type CallContextValue = { flows: CallFlowDeps; current: ActiveCall | null; proxyActive?: boolean };

const CallContext = createContext<CallContextValue | null>(null);

export function CallProvider(props: { value: CallContextValue; children: ReactNode }) {
  return <CallContext.Provider value={props.value}>{props.children}</CallContext.Provider>;
}

// The page's engine and call steps, made once per layout.
export function usePageCallFlows(): CallFlowDeps {
  const t = useT();
  const tRef = useRef(t);
  tRef.current = t;
  return useMemo(() => {
    const env = pageEngineEnv();
    return {
      engine: new CallMediaEngine(env),
      commands: {
        beginCall: (chatId, peerPublicKey) => api.beginCall<string>(chatId, peerPublicKey),
        sendCallOffer: (callId, sdp) => api.sendCallOffer(callId, sdp),
        answerCall: (callId, sdp) => api.answerCall(callId, sdp),
        noMicrophoneCall: (callId) => api.noMicrophoneCall(callId),
        hangupCall: (callId) => api.hangupCall(callId),
      },
      microphone: () => microphoneAccess(env, () => api.requestSystemMicrophoneAccess()),
      confirm: (text) => window.confirm(text),
      openAppSettings: () => openAppSettings(),
      t: (key) => tRef.current(key),
    };
  }, []);
}

// The call button of a chat: its title (why a call is not possible, or "Voice call"), whether
// it is disabled, and placing the call, which reports through the pane's toast.
export function useCallButton(options: {
  chat: ChatRowData | null;
  contact: ContactData | null;
  transportLoading: boolean;
  showToast: (text: string) => void;
  onRefresh: () => Promise<void>;
}) {
  const t = useT();
  const ctx = useContext(CallContext);
  const [placing, setPlacing] = useState(false);
  const placingRef = useRef(false);
  const eligibility = callEligibility({
    chat: options.chat,
    contact: options.contact,
    currentCall: ctx?.current ?? null,
    proxyActive: ctx?.proxyActive === true,
    transportLoading: options.transportLoading,
  });
  const title = t(ELIGIBILITY_KEYS[eligibility]);
  const place = async () => {
    if (!ctx || placingRef.current) {
      return;
    }
    if (eligibility !== "eligible" || !options.chat || !options.contact) {
      options.showToast(title);
      return;
    }
    placingRef.current = true;
    setPlacing(true);
    try {
      const failure = await placeCall(ctx.flows, {
        chatId: options.chat.id,
        publicKey: String(options.contact.public_key ?? ""),
        peerId: String(options.contact.peer_id ?? ""),
      });
      if (failure) {
        options.showToast(t(failure));
      } else {
        options.onRefresh().catch(logFailed("full refresh"));
      }
    } finally {
      placingRef.current = false;
      setPlacing(false);
    }
  };
  return { title, disabled: placing || !ctx, place, available: !!ctx };
}
