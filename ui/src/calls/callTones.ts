// The call's progress and end tones, drawn as short sine beeps on one audio context: the
// repeating "connecting" and "ringback" tones while a call is set up, and the "busy" and
// "ended" beeps when it ends. The context is made on first need and never closed.

export type ToneKind = "connecting" | "ringback";
type Beep = { frequency: number; length: number; peak: number; attack: number };

const CONNECTING: Beep = { frequency: 400, length: 0.12, peak: 0.045, attack: 0.04 };
const RINGBACK: Beep = { frequency: 425, length: 1, peak: 0.12, attack: 0.015 };
const BUSY: Beep = { frequency: 425, length: 0.35, peak: 0.1, attack: 0.015 };
const ENDED_FIRST: Beep = { frequency: 425, length: 0.12, peak: 0.09, attack: 0.015 };
const ENDED_SECOND: Beep = { frequency: 350, length: 0.12, peak: 0.09, attack: 0.015 };
const REPEAT_MS: Record<ToneKind, number> = { connecting: 600, ringback: 5000 };
const RELEASE_S = 0.04;

// The part of the Web Audio API the tones use; tests give their own.
export type ParamLike = { setValueAtTime(v: number, t: number): unknown; linearRampToValueAtTime(v: number, t: number): unknown };
export type NodeLike = { connect(to: unknown): unknown; disconnect(): void };
export type OscillatorLike = NodeLike & {
  type: string;
  frequency: ParamLike;
  onended: (() => void) | null;
  start(t: number): void;
  stop(t?: number): void;
};
export type AudioContextLike = {
  state: string;
  currentTime: number;
  destination: unknown;
  resume(): Promise<void>;
  createOscillator(): OscillatorLike;
  createGain(): NodeLike & { gain: ParamLike };
};

const pageContext = (): AudioContextLike | null => {
  const Ctor =
    typeof window === "undefined"
      ? undefined
      : (window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext);
  try {
    return Ctor ? (new Ctor() as unknown as AudioContextLike) : null;
  } catch {
    return null;
  }
};

export class CallTones {
  private context: AudioContextLike | null | undefined = undefined;
  private playing: { callId: string; kind: ToneKind } | null = null;
  private repeat: ReturnType<typeof setInterval> | null = null;
  private readonly tracked = new Set<{ osc: OscillatorLike; gain: NodeLike }>();

  constructor(private readonly makeContext: () => AudioContextLike | null = pageContext) {}

  private audio(): AudioContextLike | null {
    if (this.context === undefined) {
      this.context = this.makeContext();
    }
    return this.context;
  }

  private beep(ctx: AudioContextLike, tone: Beep, delayMs: number, tracked: boolean): void {
    if (ctx.state !== "running") {
      void ctx.resume().catch(() => {
        // Refused until the first user gesture of the page; the tone is silent until then.
      });
    }
    const start = ctx.currentTime + delayMs / 1000;
    const end = start + tone.length;
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = "sine";
    osc.frequency.setValueAtTime(tone.frequency, start);
    gain.gain.setValueAtTime(0, start);
    gain.gain.linearRampToValueAtTime(tone.peak, start + tone.attack);
    gain.gain.setValueAtTime(tone.peak, end - RELEASE_S);
    gain.gain.linearRampToValueAtTime(0, end);
    osc.connect(gain);
    gain.connect(ctx.destination);
    const entry = { osc, gain };
    osc.onended = () => {
      osc.disconnect();
      gain.disconnect();
      this.tracked.delete(entry);
    };
    if (tracked) {
      this.tracked.add(entry);
    }
    osc.start(start);
    osc.stop(end);
  }

  startCallProgressTone(callId: string, kind: ToneKind): void {
    if (this.playing && this.playing.callId === callId && this.playing.kind === kind) {
      return;
    }
    this.stopCallProgressTone();
    this.playing = { callId, kind };
    const ctx = this.audio();
    if (!ctx) {
      return;
    }
    const tone = kind === "ringback" ? RINGBACK : CONNECTING;
    this.beep(ctx, tone, 0, true);
    this.repeat = setInterval(() => this.beep(ctx, tone, 0, true), REPEAT_MS[kind]);
  }

  // Stops the tone, unless `callId` is given and the tone belongs to another call.
  stopCallProgressTone(callId?: string): void {
    if (callId !== undefined && this.playing && this.playing.callId !== callId) {
      return;
    }
    if (this.repeat !== null) {
      clearInterval(this.repeat);
      this.repeat = null;
    }
    for (const entry of [...this.tracked]) {
      try {
        entry.osc.stop();
      } catch {
        // not started yet or already stopped
      }
      entry.osc.disconnect();
      entry.gain.disconnect();
    }
    this.tracked.clear();
    this.playing = null;
  }

  playCallEndTone(kind: "busy" | "ended"): void {
    this.stopCallProgressTone();
    const ctx = this.audio();
    if (!ctx) {
      return;
    }
    if (kind === "busy") {
      for (const at of [0, 700, 1400]) {
        this.beep(ctx, BUSY, at, false);
      }
    } else {
      this.beep(ctx, ENDED_FIRST, 0, false);
      this.beep(ctx, ENDED_SECOND, 210, false);
    }
  }

  // A page may start audio only after the user touched it: the first press or key resumes the
  // context, so that a later tone (a ring after a long idle) can sound. Returns the remover.
  primeToneAudio(target: Pick<EventTarget, "addEventListener" | "removeEventListener"> = window): () => void {
    const kinds = ["pointerdown", "keydown", "touchstart"];
    const options = { capture: true, passive: true };
    const remove = () => kinds.forEach((k) => target.removeEventListener(k, onGesture, options));
    const onGesture = () => {
      const ctx = this.audio();
      if (!ctx) {
        remove();
        return;
      }
      if (ctx.state === "running") {
        remove();
        return;
      }
      ctx.resume().then(
        () => ctx.state === "running" && remove(),
        () => {
          // Still refused: the next gesture tries again.
        },
      );
    };
    kinds.forEach((k) => target.addEventListener(k, onGesture, options));
    return remove;
  }

  get current(): { callId: string; kind: ToneKind } | null {
    return this.playing;
  }
}

// The page's call tones: one audio context for the page's whole life, however often the main
// layout that plays them is shown again after a lock.
let pageTones: CallTones | null = null;
export function pageCallTones(): CallTones {
  pageTones ??= new CallTones();
  return pageTones;
}
