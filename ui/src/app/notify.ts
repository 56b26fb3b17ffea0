// Sounds and system notifications of new messages, contact requests and incoming calls. Inside
// the program's window a notification goes through the shell's notifier; in a browser through
// the page's Notification. The message and invite sounds share one 2-second throttle, so a burst
// of messages plays one sound; the ringtone loops for one call at a time. A click on a
// notification is reported with the notification's extra data (which chat, contact or call it
// is about).
import { invoke, isInsideShell, listen } from "../api/transport";
import { logFailure } from "./failures";
import { BoundedSet } from "./refresh";
import type { NotificationPrefs } from "./types";
import type { Vibration } from "./vibration";

export type NotificationPayload = {
  kind?: string;
  messageId?: string;
  chatId?: string;
  contactId?: string;
  contactName?: string;
  preview?: string;
  callId?: string;
  silent?: boolean;
};

// What a notification carries for its click: the chat of a message, the contact of a request,
// the chat and call of a ringing call.
export type NotificationExtra = { kind: string; chatId?: string; contactId?: string; callId?: string };

export function notificationExtra(payload: NotificationPayload): NotificationExtra {
  if (payload.kind === "invite") {
    return { kind: "invite", contactId: payload.contactId };
  }
  if (payload.kind === "call") {
    return { kind: "call", chatId: payload.chatId, callId: payload.callId };
  }
  return { kind: "message", chatId: payload.chatId };
}

export type NotificationLabels = { appTitle: string; newMessage: string; newInvite: string; incomingCall: string };

const SOUND_GAP_MS = 2000;
// A dismissed call never rings again in this page; the oldest are forgotten beyond this many.
const DISMISSED_CALLS = 64;

export type SoundKind = "message" | "invite" | "call";
// The cues' data addresses, empty until their chunk has arrived (loadSoundFiles).
const SOUND_URLS: Record<SoundKind, string> = { message: "", invite: "", call: "" };
let soundFiles: Promise<boolean> | null = null;

// Loads the cues' chunk once; true once their addresses are known. A failed load may be tried
// again by the next sound.
export function loadSoundFiles(): Promise<boolean> {
  soundFiles ??= import("./soundFiles").then(
    (files) => {
      Object.assign(SOUND_URLS, files.SOUND_FILES);
      return true;
    },
    (error: unknown) => {
      soundFiles = null;
      logFailure("sound files", error);
      return false;
    },
  );
  return soundFiles;
}
// Asked for as soon as the page runs, so that the cues are there long before the first sound.
void loadSoundFiles();

// The part of an audio element the sounds use; tests give their own.
export type SoundElement = {
  src: string;
  preload: string;
  loop: boolean;
  currentTime: number;
  play(): Promise<void> | undefined;
  pause(): void;
  load(): void;
  onended?: ((ev: Event) => unknown) | null;
};
export type SoundFactory = (url: string) => SoundElement | null;

// One second's thirty-second of silence: a RIFF/WAVE file, PCM, one channel, 8000 Hz, 8 bits per
// sample, 256 samples at the midpoint 128; 300 bytes. Played in the first user gesture, it lets
// the page play the real sounds later where playback needs a gesture first.
export function silentWav(): Uint8Array {
  const samples = 256;
  const bytes = new Uint8Array(44 + samples);
  const view = new DataView(bytes.buffer);
  const text = (at: number, value: string) => [...value].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + samples, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true); // format block size
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // channels
  view.setUint32(24, 8000, true); // sample rate
  view.setUint32(28, 8000, true); // bytes per second
  view.setUint16(32, 1, true); // bytes per frame
  view.setUint16(34, 8, true); // bits per sample
  text(36, "data");
  view.setUint32(40, samples, true);
  bytes.fill(128, 44);
  return bytes;
}

export const SILENT_WAV_URL = "data:audio/wav;base64," + btoa(String.fromCharCode(...silentWav()));

const GESTURES = ["pointerdown", "keydown", "touchstart"];
type GestureTarget = Pick<EventTarget, "addEventListener" | "removeEventListener">;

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
  private primed = false;
  // Counts the sounds asked for before the cues arrived; only the last one plays.
  private pending = 0;

  constructor(
    private readonly now: () => number = () => Date.now(),
    private readonly makeSound: SoundFactory = pageAudio,
    // The call vibration follows the ringtone's calls, under its own switches.
    private readonly vibration?: Pick<Vibration, "startCallVibration" | "stopCallVibration">,
  ) {}

  apply(prefs: Record<string, unknown> | null | undefined): void {
    this.prefs = effectivePrefs(prefs);
    if (!this.soundAllowed("call")) {
      this.stopRingtoneSound();
    }
  }

  private soundAllowed(kind: SoundKind): boolean {
    const p = this.prefs;
    const own = kind === "message" ? p.messageSoundEnabled : kind === "invite" ? p.inviteSoundEnabled : p.callRingtoneEnabled;
    return p.notificationsEnabled && p.notificationSoundsEnabled && own;
  }

  // One element per kind, made on first use (once the cues have arrived) and reused; only the
  // ringtone loops.
  private element(kind: SoundKind): SoundElement | null {
    let found = this.elements.get(kind);
    if (!found) {
      if (SOUND_URLS[kind] === "") {
        return null;
      }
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
    if (SOUND_URLS[kind] === "") {
      // The cues have not arrived yet (just after the page started): the last sound asked for
      // meanwhile plays once they have.
      const asked = ++this.pending;
      void loadSoundFiles().then((loaded) => {
        if (loaded && asked === this.pending) {
          this.restart(kind);
        }
      });
      return;
    }
    const el = this.element(kind);
    if (!el) {
      return;
    }
    try {
      el.pause();
      el.currentTime = 0;
      void el.play()?.catch(() => {
        // Refused until the first user gesture of the page: the sound is skipped.
      });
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
    if (!this.dismissedCalls.has(callId)) {
      this.vibration?.startCallVibration(callId);
    }
    if (!this.soundAllowed("call") || this.dismissedCalls.has(callId) || this.ringingCall === callId) {
      return false;
    }
    this.stopRingtoneSound();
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
    this.vibration?.stopCallVibration(callId);
    this.stopRingtoneSound(callId);
  }

  // The sound alone: switching the ringtone off leaves the call's vibration to its own switch.
  private stopRingtoneSound(callId?: string): void {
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

  // Unlocks the message and invite sounds in the first pointer-down, key-down or touch-start:
  // each element plays the silent sound and gets its own source back. Once both are done the
  // listeners go; a later gesture does nothing. Returns the call that stops listening.
  primeNotificationAudio(target: GestureTarget = window): () => void {
    const options = { capture: true, passive: true };
    const remove = () => GESTURES.forEach((kind) => target.removeEventListener(kind, onGesture, options));
    let started = false;
    const onGesture = () => {
      if (started || this.primed) {
        return;
      }
      started = true;
      // Both plays start inside the gesture itself.
      void Promise.all([this.unlock("message"), this.unlock("invite")]).then(() => {
        this.primed = true;
        remove();
      });
    };
    if (!this.primed) {
      GESTURES.forEach((kind) => target.addEventListener(kind, onGesture, options));
    }
    return remove;
  }

  private async unlock(kind: "message" | "invite"): Promise<void> {
    await loadSoundFiles();
    const el = this.element(kind);
    if (!el) {
      return;
    }
    try {
      el.src = SILENT_WAV_URL;
      await el.play();
    } catch {
      // Refused: the real sound may be refused too; nothing more to do here.
    }
    try {
      el.pause();
      el.currentTime = 0;
      el.src = SOUND_URLS[kind];
      el.load();
    } catch {
      // A page without audio output plays nothing.
    }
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
    // An event without a payload record announces nothing.
    if (!payload || typeof payload !== "object" || !this.prefs.notificationsEnabled) {
      return false;
    }
    if (document.visibilityState === "visible" && document.hasFocus()) {
      return false;
    }
    const content = notificationContent(payload, this.prefs.notificationPreviewMode, labels);
    const extra = notificationExtra(payload);
    if (isInsideShell()) {
      try {
        await invoke("shell:notify", { ...content, extra });
        return true;
      } catch (e) {
        logFailure("shell:notify", e);
        return false;
      }
    }
    if (typeof Notification === "undefined" || Notification.permission !== "granted") {
      return false;
    }
    try {
      const note = new Notification(content.title, { body: content.body, tag: payload.messageId ?? payload.contactId, data: extra });
      note.onclick = () => {
        note.close();
        notificationClicked(extra);
      };
      return true;
    } catch {
      return false;
    }
  }
}

// ---- clicks on notifications ----

// The event the program's window raises when the user clicks one of its notifications; the
// payload is the notification's extra data.
export const NOTIFICATION_ACTION_EVENT = "actionPerformed";

type ActionHandler = (extra: NotificationExtra) => void;
// The registered handlers, each already checking what it is given; the page's own notifications
// (outside the program's window) call them on a click.
const pageClickHandlers = new Set<(extra: unknown) => void>();

function notificationClicked(extra: unknown): void {
  for (const handler of [...pageClickHandlers]) {
    try {
      handler(extra);
    } catch (e) {
      console.error(e);
    }
  }
}

// Calls `handler` with the extra data of each clicked notification, never for a click that
// carries none; the registration's unregister stops it.
export function onNotificationAction(handler: ActionHandler): { unregister: () => void } {
  const checked = (extra: unknown) => {
    if (extra && typeof extra === "object" && !Array.isArray(extra)) {
      handler(extra as NotificationExtra);
    }
  };
  pageClickHandlers.add(checked);
  const off = listen(NOTIFICATION_ACTION_EVENT, checked);
  return {
    unregister: () => {
      pageClickHandlers.delete(checked);
      off();
    },
  };
}

// Brings the window forward: shown, unminimised and focused; failures are ignored.
export async function focusMainWindow(): Promise<void> {
  try {
    if (isInsideShell()) {
      await invoke("shell:show_window");
    } else {
      window.focus();
    }
  } catch (e) {
    // The window stays where it is.
    logFailure("shell:show_window", e);
  }
}
