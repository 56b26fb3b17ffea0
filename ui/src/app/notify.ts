// Sounds and system notifications of new messages, contact requests and incoming calls. Inside
// the program's window a notification goes through the shell's notifier; in a browser through
// the page's Notification. The message and invite sounds share one 2-second throttle, so a burst
// of messages plays one sound; the ringtone loops for one call at a time.
import { invoke, isInsideShell } from "../api/transport";
// Inlined by the build as data addresses, so that the sounds need no served file type.
import ringtoneUrl from "../assets/Call1.wav";
import inviteSoundUrl from "../assets/NewInvite.wav";
import messageSoundUrl from "../assets/NewMessage.wav";
import { BoundedSet } from "./refresh";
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
// A dismissed call never rings again in this page; the oldest are forgotten beyond this many.
const DISMISSED_CALLS = 64;

export type SoundKind = "message" | "invite" | "call";
const SOUND_URLS: Record<SoundKind, string> = { message: messageSoundUrl, invite: inviteSoundUrl, call: ringtoneUrl };

// The part of an audio element the sounds use; tests give their own.
export type SoundElement = {
  preload: string;
  loop: boolean;
  currentTime: number;
  play(): Promise<void> | undefined;
  pause(): void;
  onended?: ((ev: Event) => unknown) | null;
};
export type SoundFactory = (url: string) => SoundElement | null;

const pageAudio: SoundFactory = (url) => (typeof Audio === "undefined" ? null : new Audio(url));

export type NotifierPrefs = Required<
  Pick<
    NotificationPrefs & {
      notificationSoundsEnabled?: boolean;
      messageSoundEnabled?: boolean;
      inviteSoundEnabled?: boolean;
      callRingtoneEnabled?: boolean;
      notificationPreviewMode?: string;
    },
    | "notificationsEnabled"
    | "notificationSoundsEnabled"
    | "messageSoundEnabled"
    | "inviteSoundEnabled"
    | "callRingtoneEnabled"
    | "notificationPreviewMode"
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
    callRingtoneEnabled: flag("callRingtoneEnabled"),
    notificationPreviewMode: mode,
  };
}

// The sound the settings are previewing, if any.
export type SoundPreview = SoundKind | null;
const RINGTONE_PREVIEW_MS = 3000;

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
  private readonly elements = new Map<SoundKind, SoundElement>();
  private ringingCall: string | null = null;
  private readonly dismissedCalls = new BoundedSet(DISMISSED_CALLS);
  private preview: SoundPreview = null;
  private previewListener: ((preview: SoundPreview) => void) | null = null;
  private previewTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly now: () => number = () => Date.now(),
    private readonly makeSound: SoundFactory = pageAudio,
  ) {}

  apply(prefs: Record<string, unknown> | null | undefined): void {
    this.prefs = effectivePrefs(prefs);
    if (!this.soundAllowed("call")) {
      this.stopCallRingtone();
    }
  }

  private soundAllowed(kind: SoundKind): boolean {
    const p = this.prefs;
    const own = kind === "message" ? p.messageSoundEnabled : kind === "invite" ? p.inviteSoundEnabled : p.callRingtoneEnabled;
    return p.notificationsEnabled && p.notificationSoundsEnabled && own;
  }

  // One element per kind, made on first use and reused; only the ringtone loops.
  private element(kind: SoundKind): SoundElement | null {
    let found = this.elements.get(kind);
    if (!found) {
      const made = this.makeSound(SOUND_URLS[kind]);
      if (!made) {
        return null;
      }
      made.preload = "auto";
      made.loop = kind === "call";
      this.elements.set(kind, made);
      found = made;
    }
    return found;
  }

  private restart(kind: SoundKind): void {
    const el = this.element(kind);
    if (!el) {
      return;
    }
    try {
      el.pause();
      el.currentTime = 0;
      void el.play()?.catch(() => {});
    } catch {
      // A page without audio output plays nothing.
    }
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
    this.restart(kind);
    return true;
  }

  // The looped ringtone of one call; true when it started now.
  startCallRingtone(callId: string): boolean {
    if (!this.soundAllowed("call") || this.dismissedCalls.has(callId) || this.ringingCall === callId) {
      return false;
    }
    this.stopCallRingtone();
    this.ringingCall = callId;
    const el = this.element("call");
    if (el) {
      el.loop = true;
    }
    this.restart("call");
    return true;
  }

  // Stops the ringtone, unless `callId` is given and another call rings: a late stop of an old
  // call cannot silence a new one.
  stopCallRingtone(callId?: string): void {
    if (callId !== undefined && this.ringingCall !== null && this.ringingCall !== callId) {
      return;
    }
    const el = this.elements.get("call");
    if (el && this.ringingCall !== null) {
      try {
        el.pause();
        el.currentTime = 0;
      } catch {
        // nothing to stop
      }
    }
    this.ringingCall = null;
  }

  // The call never rings again in this page, even when its ring event repeats.
  dismissCallRingtone(callId: string): void {
    this.dismissedCalls.add(callId);
    this.stopCallRingtone(callId);
  }

  get ringing(): string | null {
    return this.ringingCall;
  }

  // ---- previews for the settings: they play whatever the sound switches say ----

  private setPreview(preview: SoundPreview): void {
    this.preview = preview;
    this.previewListener?.(preview);
  }

  private rewind(el: SoundElement): void {
    try {
      el.pause();
      el.currentTime = 0;
    } catch {
      // nothing to stop
    }
  }

  // Stops a running preview; a ringtone preview that a real call's ring took over keeps playing.
  stopSoundPreview(): void {
    if (this.preview === null) {
      return;
    }
    clearTimeout(this.previewTimer);
    this.previewTimer = undefined;
    const kind = this.preview;
    const el = this.elements.get(kind);
    if (el && !(kind === "call" && this.ringingCall !== null)) {
      this.rewind(el);
      if (kind === "call") {
        el.loop = true;
      }
    }
    this.setPreview(null);
  }

  private previewShortSound(kind: "message" | "invite"): void {
    this.stopSoundPreview();
    const el = this.element(kind);
    if (el) {
      el.onended = () => {
        if (this.preview === kind) {
          this.setPreview(null);
        }
      };
    }
    this.restart(kind);
    this.setPreview(kind);
  }

  previewMessageSound(): void {
    this.previewShortSound("message");
  }

  previewInviteSound(): void {
    this.previewShortSound("invite");
  }

  // The ringtone once, for at most 3 s; nothing while a real call rings.
  previewCallRingtone(): void {
    if (this.ringingCall !== null) {
      return;
    }
    this.stopSoundPreview();
    const el = this.element("call");
    if (el) {
      el.loop = false;
    }
    this.restart("call");
    this.setPreview("call");
    this.previewTimer = setTimeout(() => {
      this.previewTimer = undefined;
      if (this.preview === "call") {
        this.setPreview(null);
      }
      const ring = this.elements.get("call");
      if (ring && this.ringingCall === null) {
        this.rewind(ring);
        ring.loop = true;
      }
    }, RINGTONE_PREVIEW_MS);
  }

  // One listener at a time, told the current preview at once; its unsubscribe removes it only
  // while it is still the registered one.
  subscribeSoundPreview(listener: (preview: SoundPreview) => void): () => void {
    this.previewListener = listener;
    listener(this.preview);
    return () => {
      if (this.previewListener === listener) {
        this.previewListener = null;
      }
    };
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
