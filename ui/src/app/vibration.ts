// Vibration and haptic feedback for messages, contact requests and a ringing call. A vibration
// is allowed while notifications and vibration are both on; it asks the backend for haptic
// feedback (`trigger_haptic`, which a desktop answers with "unsupported") and, where the page
// offers a vibrate function, vibrates the kind's pattern. Every failure is ignored: a desktop
// that has neither does nothing, and shows nothing.
import { invoke } from "../api/transport";
import { logFailed } from "./failures";

export type VibrationKind = "message" | "invite" | "call";

// Milliseconds on, off, on ...
export const VIBRATION_PATTERNS: Record<VibrationKind, number[]> = {
  message: [20],
  invite: [0, 30, 60, 30],
  call: [0, 400, 200, 400],
};
export const CALL_VIBRATION_REPEAT_MS = 2200;

export type Haptic = (kind: VibrationKind) => Promise<unknown>;
export type Vibrate = (pattern: number | number[]) => unknown;

const backendHaptic: Haptic = (kind) => invoke("trigger_haptic", { kind });

function pageVibrate(): Vibrate | null {
  if (typeof navigator === "undefined" || typeof navigator.vibrate !== "function") {
    return null;
  }
  return (pattern) => navigator.vibrate(pattern);
}

export class Vibration {
  private notificationsEnabled = true;
  private vibrationEnabled = true;
  private callId: string | null = null;
  private repeat: ReturnType<typeof setInterval> | undefined;

  constructor(
    private readonly haptic: Haptic = backendHaptic,
    private readonly vibrateFn: () => Vibrate | null = pageVibrate,
  ) {}

  private get allowed(): boolean {
    return this.notificationsEnabled && this.vibrationEnabled;
  }

  // Copies the two switches (all on until preferences arrive); a call vibration stops when
  // vibration is no longer allowed.
  applyVibrationPrefs(prefs: Record<string, unknown> | null | undefined): void {
    const flag = (name: string) => (prefs && typeof prefs[name] === "boolean" ? (prefs[name] as boolean) : true);
    this.notificationsEnabled = flag("notificationsEnabled");
    this.vibrationEnabled = flag("vibrationEnabled");
    if (!this.allowed) {
      this.stopCallVibration();
    }
  }

  private vibrate(kind: VibrationKind): void {
    // The page's own vibration below still runs.
    this.haptic(kind).catch(logFailed("trigger_haptic"));
    this.pattern(VIBRATION_PATTERNS[kind]);
  }

  private pattern(pattern: number | number[]): void {
    try {
      this.vibrateFn()?.(pattern);
    } catch {
      // A page that cannot vibrate does nothing.
    }
  }

  vibrateForMessage(): void {
    if (this.allowed) {
      this.vibrate("message");
    }
  }

  vibrateForInvite(): void {
    if (this.allowed) {
      this.vibrate("invite");
    }
  }

  // Vibrates once for the call and again every 2.2 s until stopped.
  startCallVibration(callId: string): void {
    if (!this.allowed || this.callId === callId) {
      return;
    }
    this.stopCallVibration();
    this.callId = callId;
    this.vibrate("call");
    this.repeat = setInterval(() => this.vibrate("call"), CALL_VIBRATION_REPEAT_MS);
  }

  // Stops the call vibration, unless `callId` is given and another call vibrates.
  stopCallVibration(callId?: string): void {
    if (callId !== undefined && this.callId !== null && this.callId !== callId) {
      return;
    }
    if (this.repeat !== undefined) {
      clearInterval(this.repeat);
      this.repeat = undefined;
    }
    const wasVibrating = this.callId !== null;
    this.callId = null;
    if (wasVibrating) {
      this.pattern(0);
    }
  }

  get vibratingCall(): string | null {
    return this.callId;
  }
}
