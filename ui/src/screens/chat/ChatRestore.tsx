// Restoring a chat's history (the header menu's Restore entry): first from the user's own
// devices; when none is paired or none answers, a prompt offers to ask the contact instead. A
// progress dialog stays up from the start of a restore to its end and follows the backend's
// "chat-restore-progress" events for that chat.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { subscribe } from "../../api/events";
import { useT } from "../../app/LocaleProvider";
import { useEscapeToClose } from "../../components/escapeToClose";
import { SpinnerIcon } from "../../components/icons";

export type RestoreProgress = {
  chatId: string;
  phase: string;
  current?: number;
  total?: number;
  seconds_left?: number;
  applied?: number;
};

type DevicesResult = { devices_reached?: number; applied?: number };
type ContactResult = { applied?: number };

// What the pane does once a restore ended: open the ask-contact prompt, or show a toast.
export type RestoreOutcome = { ask: true } | { ask?: false; key: string; count?: number };

function failureMessage(error: unknown): string {
  if (error && typeof error === "object") {
    const message = (error as { message?: unknown }).message;
    return typeof message === "string" ? message : "";
  }
  return typeof error === "string" ? error : "";
}

export function ownDevicesOutcome(result: DevicesResult | null, error?: unknown): RestoreOutcome {
  if (result === null) {
    const message = failureMessage(error);
    if (message === "no_paired_devices") {
      return { ask: true };
    }
    return { key: message === "restore_direct_chats_only" ? "chat.restoreDirectOnly" : "chat.restoreFailed" };
  }
  if (!result.devices_reached) {
    return { ask: true };
  }
  const applied = result.applied ?? 0;
  return applied === 0 ? { key: "chat.restoreNothingNew" } : { key: "chat.restoreDone", count: applied };
}

const CONTACT_FAILURES: Record<string, string> = {
  declined: "chat.restoreContactDeclined",
  consent_timeout: "chat.restoreContactTimeout",
  rate_limited: "chat.restoreContactRateLimited",
  peer_not_reachable: "chat.restoreContactUnreachable",
};

export function contactOutcome(result: ContactResult | null, error?: unknown): RestoreOutcome {
  if (result === null) {
    return { key: CONTACT_FAILURES[failureMessage(error)] ?? "chat.restoreFailed" };
  }
  const applied = result.applied ?? 0;
  return applied === 0 ? { key: "chat.restoreNothingNew" } : { key: "chat.restoreContactDone", count: applied };
}

// The progress dialog's line and hint for a phase.
export function progressTexts(p: RestoreProgress): { line: [string, Record<string, number>]; hint: string } {
  switch (p.phase) {
    case "own_devices":
      return {
        line: ["chat.restoreProgressDevices", { current: p.current ?? 1, total: p.total ?? 1 }],
        hint: "chat.restoreProgressDevicesHint",
      };
    case "asking":
      return { line: ["chat.restoreProgressAsking", {}], hint: "chat.restoreProgressKeepOpenHint" };
    case "awaiting_consent":
      return { line: ["chat.restoreProgressWaiting", { seconds: p.seconds_left ?? 0 }], hint: "chat.restoreProgressWaitingHint" };
    default:
      return { line: ["chat.restoreProgressReceiving", { count: p.applied ?? 0 }], hint: "chat.restoreProgressKeepOpenHint" };
  }
}

function ProgressDialog({ progress }: { progress: RestoreProgress }) {
  const t = useT();
  const { line, hint } = progressTexts(progress);
  return (
    <div className="modal-backdrop">
      <section className="modal security-progress-modal" role="alertdialog" aria-busy="true" aria-live="polite" aria-labelledby="chat-restore-progress-title">
        <SpinnerIcon size={22} />
        <h3 id="chat-restore-progress-title">{t("chat.restoreProgressTitle")}</h3>
        <p className="chat-restore-progress-line">{t(line[0], line[1])}</p>
        <p className="hint">{t(hint)}</p>
      </section>
    </div>
  );
}

function AskContactPrompt(props: { asking: boolean; onCancel: () => void; onConfirm: () => void }) {
  const t = useT();
  useEscapeToClose(props.onCancel, !props.asking);
  return (
    <div className="modal-backdrop" onClick={() => !props.asking && props.onCancel()}>
      <section className="modal chat-restore-ask" role="dialog" aria-labelledby="chat-restore-ask-title" onClick={(e) => e.stopPropagation()}>
        <h3 id="chat-restore-ask-title">{t("chat.restoreAskContactTitle")}</h3>
        <p>{t("chat.restoreAskContactBody")}</p>
        <div className="modal-actions">
          <button type="button" disabled={props.asking} onClick={props.onCancel}>
            {t("common.cancel")}
          </button>
          <button type="button" className="primary" disabled={props.asking} onClick={props.onConfirm}>
            {t("chat.restoreAskContactConfirm")}
          </button>
        </div>
      </section>
    </div>
  );
}

// The restore flow of one pane. `toast` shows a finished restore's outcome; a change of chat
// closes the ask-contact prompt (a running restore keeps its progress dialog until it ends).
export function useChatRestore(chatId: string | null, toast: (text: string) => void) {
  const t = useT();
  const [progress, setProgress] = useState<RestoreProgress | null>(null);
  const [askFor, setAskFor] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const running = useRef(false);

  // Only when a question is open: an update to the same value still schedules a render.
  useEffect(() => {
    if (askFor !== null) {
      setAskFor(null);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chatId]);

  useEffect(
    () =>
      subscribe<Partial<RestoreProgress> & { chat_id?: string }>("chat-restore-progress", (p) => {
        setProgress((open) => {
          if (!open || !p || p.chat_id !== open.chatId) {
            return open;
          }
          const { chat_id: _ignored, ...members } = p;
          return { ...open, ...members, chatId: open.chatId };
        });
      }),
    [],
  );

  const report = useCallback(
    (outcome: RestoreOutcome, chat: string) => {
      if (outcome.ask) {
        setAskFor(chat);
      } else {
        toast(t(outcome.key, outcome.count === undefined ? undefined : { count: outcome.count }));
      }
    },
    [t, toast],
  );

  const restore = useCallback(async () => {
    if (!chatId || running.current) {
      return;
    }
    running.current = true;
    setProgress({ chatId, phase: "own_devices" });
    let outcome: RestoreOutcome;
    try {
      outcome = ownDevicesOutcome(await api.restoreChatHistory<DevicesResult>(chatId));
    } catch (e) {
      outcome = ownDevicesOutcome(null, e);
    }
    setProgress(null);
    running.current = false;
    report(outcome, chatId);
  }, [chatId, report]);

  const askContact = useCallback(async () => {
    const chat = askFor;
    if (!chat || running.current) {
      return;
    }
    running.current = true;
    setAskFor(null);
    setAsking(true);
    setProgress({ chatId: chat, phase: "asking" });
    let outcome: RestoreOutcome;
    try {
      outcome = contactOutcome(await api.restoreChatHistoryFromContact<ContactResult>(chat));
    } catch (e) {
      outcome = contactOutcome(null, e);
    }
    setAsking(false);
    setProgress(null);
    running.current = false;
    report(outcome, chat);
  }, [askFor, report]);

  const ui = (
    <>
      {askFor && askFor === chatId && (
        <AskContactPrompt asking={asking} onCancel={() => setAskFor(null)} onConfirm={() => void askContact()} />
      )}
      {progress && <ProgressDialog progress={progress} />}
    </>
  );
  return { restore, ui };
}
