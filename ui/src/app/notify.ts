// Sounds and system notifications of new messages and contact requests. Inside the program's
// window a notification goes through the shell's notifier; in a browser through the page's
// Notification. The message and invite sounds share one 2-second throttle, so a burst of
// messages plays one sound.
import { invoke, isInsideShell } from "../api/transport";
// Inlined by the build as a data address, so that the sound needs no served file type.
import messageSoundUrl from "../assets/NewMessage.wav";
import type { NotificationPrefs } from "./types";

export type NotificationPayload = {
  kind?: string;
  messageId?: string;
  chatId?: string;
  contactId?: string;
  contactName?: string;
  preview?: string;
  silent?: boolean;
};

export type NotificationLabels = { appTitle: string; newMessage: string; newInvite: string; incomingCall: string };

const SOUND_GAP_MS = 2000;

export type NotifierPrefs = Required<
  Pick<
    NotificationPrefs & {
      notificationSoundsEnabled?: boolean;
      messageSoundEnabled?: boolean;
      inviteSoundEnabled?: boolean;
      notificationPreviewMode?: string;
    },
    "notificationsEnabled" | "notificationSoundsEnabled" | "messageSoundEnabled" | "inviteSoundEnabled" | "notificationPreviewMode"
  >
>;

export function effectivePrefs(prefs: Record<string, unknown> | null | undefined): NotifierPrefs {
  const flag = (name: string) => (prefs && typeof prefs[name] === "boolean" ? (prefs[name] as boolean) : true);
  const mode = prefs && typeof prefs.notificationPreviewMode === "string" ? prefs.notificationPreviewMode : "private";
  return {
    notificationsEnabled: flag("notificationsEnabled"),
    notificationSoundsEnabled: flag("notificationSoundsEnabled"),
    messageSoundEnabled: flag("messageSoundEnabled"),
    inviteSoundEnabled: flag("inviteSoundEnabled"),
    notificationPreviewMode: mode,
  };
}

// Title and body by the preview mode: "private" never shows who or what.
export function notificationContent(
  payload: NotificationPayload,
  mode: string,
  labels: NotificationLabels,
): { title: string; body: string } {
  const kindText =
    payload.kind === "invite" ? labels.newInvite : payload.kind === "call" ? labels.incomingCall : labels.newMessage;
  if (mode === "private") {
    return { title: labels.appTitle, body: kindText };
  }
  const name = (payload.contactName ?? "").trim();
  const title = name || labels.appTitle;
  if (mode === "message" && payload.kind === "message") {
    const preview = (payload.preview ?? "").trim();
    return { title, body: preview || kindText };
  }
  return { title, body: kindText };
}

export class Notifier {
  private prefs: NotifierPrefs = effectivePrefs(null);
  private lastSound = -Infinity;
  private audio: HTMLAudioElement | null = null;

  constructor(private readonly now: () => number = () => Date.now()) {}

  apply(prefs: Record<string, unknown> | null | undefined): void {
    this.prefs = effectivePrefs(prefs);
  }

  private soundAllowed(kind: "message" | "invite"): boolean {
    const p = this.prefs;
    return p.notificationsEnabled && p.notificationSoundsEnabled && (kind === "message" ? p.messageSoundEnabled : p.inviteSoundEnabled);
  }

  // True when a sound was started.
  playSound(kind: "message" | "invite"): boolean {
    if (!this.soundAllowed(kind)) {
      return false;
    }
    const t = this.now();
    if (t - this.lastSound < SOUND_GAP_MS) {
      return false;
    }
    this.lastSound = t;
    if (typeof Audio === "undefined") {
      return true;
    }
    if (!this.audio) {
      this.audio = new Audio(messageSoundUrl);
      this.audio.preload = "auto";
    }
    try {
      this.audio.pause();
      this.audio.currentTime = 0;
      void this.audio.play()?.catch(() => {});
    } catch {
      // A page without audio output plays nothing.
    }
    return true;
  }

  // Nothing while notifications are off or the page is in front of the user.
  async show(payload: NotificationPayload, labels: NotificationLabels): Promise<boolean> {
    if (!this.prefs.notificationsEnabled) {
      return false;
    }
    if (document.visibilityState === "visible" && document.hasFocus()) {
      return false;
    }
    const content = notificationContent(payload, this.prefs.notificationPreviewMode, labels);
    if (isInsideShell()) {
      try {
        await invoke("shell:notify", content);
        return true;
      } catch {
        return false;
      }
    }
    if (typeof Notification === "undefined" || Notification.permission !== "granted") {
      return false;
    }
    try {
      new Notification(content.title, { body: content.body, tag: payload.messageId ?? payload.contactId });
      return true;
    } catch {
      return false;
    }
  }
}
