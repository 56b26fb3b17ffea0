import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { events } from "../api/transport";
import {
  effectivePrefs,
  loadSoundFiles,
  NOTIFICATION_ACTION_EVENT,
  notificationContent,
  notificationExtra,
  Notifier,
  onNotificationAction,
  SILENT_WAV_URL,
  silentWav,
  type SoundElement,
} from "../app/notify";

// The cues' chunk, which the page asks for as it starts, has arrived before these tests play.
beforeAll(async () => {
  expect(await loadSoundFiles()).toBe(true);
});

const labels = { appTitle: "Halvo", newMessage: "New message", newInvite: "New contact request", incomingCall: "Incoming call" };

describe("notification content", () => {
  const payload = { kind: "message", contactName: "  Ann ", preview: " hello " };
  const cases: [string, Record<string, string>, { title: string; body: string }][] = [
    ["private", payload, { title: "Halvo", body: "New message" }],
    ["sender", payload, { title: "Ann", body: "New message" }],
    ["message", payload, { title: "Ann", body: "hello" }],
    ["message", { kind: "message", contactName: "", preview: "" }, { title: "Halvo", body: "New message" }],
    ["message", { kind: "invite", contactName: "Bob", preview: "x" }, { title: "Bob", body: "New contact request" }],
  ];
  for (const [mode, p, want] of cases) {
    it(mode + " " + JSON.stringify(p), () => expect(notificationContent(p, mode, labels)).toEqual(want));
  }
  it("uses all switches on and the private mode until preferences arrive", () => {
    expect(effectivePrefs(null)).toEqual({
      notificationsEnabled: true,
      notificationSoundsEnabled: true,
      messageSoundEnabled: true,
      inviteSoundEnabled: true,
      callRingtoneEnabled: true,
      notificationPreviewMode: "private",
    });
  });
});

describe("message sound", () => {
  it("plays once per 2 s across messages and invites, and not when switched off", () => {
    let now = 10_000;
    const n = new Notifier(() => now);
    expect(n.playSound("message")).toBe(true);
    now += 1000;
    expect(n.playSound("invite")).toBe(false);
    now += 1500;
    expect(n.playSound("message")).toBe(true);
    now += 5000;
    n.apply({ notificationSoundsEnabled: false });
    expect(n.playSound("message")).toBe(false);
    n.apply({ messageSoundEnabled: false });
    expect(n.playSound("message")).toBe(false);
    expect(n.playSound("invite")).toBe(true);
  });
});

// Audio elements that record what the notifier does with them.
function fakeSounds() {
  type Fake = SoundElement & { playing: boolean; plays: number; finish(): void; played: string[]; loads: number };
  const made: { url: string; el: Fake }[] = [];
  const factory = (url: string) => {
    const el = {
      src: url,
      played: [] as string[],
      loads: 0,
      preload: "",
      loop: false,
      currentTime: 5,
      playing: false,
      plays: 0,
      onended: null as ((ev: Event) => unknown) | null,
      play() {
        this.playing = true;
        this.plays++;
        this.played.push(this.src);
        return Promise.resolve();
      },
      pause() {
        this.playing = false;
      },
      load() {
        this.loads++;
      },
      // What the browser does when a sound that does not loop reaches its end.
      finish() {
        this.playing = false;
        this.onended?.(new Event("ended"));
      },
    };
    made.push({ url, el });
    return el;
  };
  return { made, factory };
}

describe("the cues' chunk", () => {
  it("a sound asked for before the cues arrived plays once they have, the last one asked only", async () => {
    vi.resetModules();
    const fresh = await import("../app/notify");
    const sounds = fakeSounds();
    let now = 0;
    const n = new fresh.Notifier(() => now, sounds.factory);
    n.playSound("invite");
    now = 5000;
    n.playSound("message");
    expect(sounds.made).toEqual([]);
    expect(await fresh.loadSoundFiles()).toBe(true);
    await vi.waitFor(() => expect(sounds.made.length).toBe(1));
    const [{ url, el }] = sounds.made;
    expect(url).toMatch(/NewMessage/);
    expect(el.played).toEqual([url]);
  });
});

describe("sounds by kind", () => {
  it("plays the invite sound from its own element, reused, and rewound each time", () => {
    let now = 0;
    const sounds = fakeSounds();
    const n = new Notifier(() => now, sounds.factory);
    n.playSound("message");
    now += 3000;
    n.playSound("invite");
    now += 3000;
    n.playSound("invite");
    expect(sounds.made.length).toBe(2);
    expect(sounds.made[0].url).not.toBe(sounds.made[1].url);
    expect(sounds.made[1].el.plays).toBe(2);
    expect(sounds.made[1].el.currentTime).toBe(0);
    expect(sounds.made.every((s) => s.el.preload === "auto" && !s.el.loop)).toBe(true);
  });
});

describe("ringtone", () => {
  const ringing = (n: Notifier, sounds: ReturnType<typeof fakeSounds>) =>
    n.ringing !== null && sounds.made.some((s) => s.el.loop && s.el.playing);

  it("loops for one call, and a stop naming an older call does not silence a newer one", () => {
    const sounds = fakeSounds();
    const n = new Notifier(() => 0, sounds.factory);
    expect(n.startCallRingtone("c1")).toBe(true);
    expect(n.startCallRingtone("c1")).toBe(false);
    expect(ringing(n, sounds)).toBe(true);
    expect(n.startCallRingtone("c2")).toBe(true);
    n.stopCallRingtone("c1");
    expect(n.ringing).toBe("c2");
    n.stopCallRingtone();
    expect(ringing(n, sounds)).toBe(false);
    expect(sounds.made.length).toBe(1);
  });

  it("stops at once when the ringtone is switched off, and rings for nothing while it is", () => {
    const sounds = fakeSounds();
    const n = new Notifier(() => 0, sounds.factory);
    n.startCallRingtone("c1");
    n.apply({ callRingtoneEnabled: false });
    expect(ringing(n, sounds)).toBe(false);
    expect(n.startCallRingtone("c2")).toBe(false);
    n.apply({ notificationSoundsEnabled: false });
    expect(n.startCallRingtone("c2")).toBe(false);
    n.apply({});
    expect(n.startCallRingtone("c2")).toBe(true);
  });

  it("keeps a dismissed call silent until 64 later dismissals push it out", () => {
    const n = new Notifier(() => 0, fakeSounds().factory);
    n.startCallRingtone("first");
    n.dismissCallRingtone("first");
    expect(n.ringing).toBeNull();
    expect(n.startCallRingtone("first")).toBe(false);
    for (let i = 0; i < 63; i++) {
      n.dismissCallRingtone("later-" + i);
    }
    expect(n.startCallRingtone("first")).toBe(false);
    n.dismissCallRingtone("later-63");
    expect(n.startCallRingtone("first")).toBe(true);
  });
});

describe("sound previews", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // The notifier with every sound switched off, as previews play regardless, and the previews
  // its listener was told about.
  function previewing() {
    const sounds = fakeSounds();
    const n = new Notifier(() => 0, sounds.factory);
    n.apply({ notificationSoundsEnabled: false, messageSoundEnabled: false, inviteSoundEnabled: false, callRingtoneEnabled: false });
    const told: (string | null)[] = [];
    n.subscribeSoundPreview((p) => told.push(p));
    const el = (i: number) => sounds.made[i].el;
    return { n, sounds, told, el };
  }

  it("plays a short sound although its switches are off, and ends the preview with the sound", () => {
    const { n, told, el } = previewing();
    n.previewMessageSound();
    expect(el(0).playing).toBe(true);
    expect(told).toEqual([null, "message"]);
    // An invite preview stops the message one first.
    n.previewInviteSound();
    expect(el(0).playing).toBe(false);
    expect(el(0).currentTime).toBe(0);
    expect(told).toEqual([null, "message", null, "invite"]);
    // The message sound's end no longer concerns the invite preview; the invite's own end does.
    el(0).onended?.(new Event("ended"));
    expect(told.at(-1)).toBe("invite");
    el(1).finish();
    expect(told.at(-1)).toBeNull();
  });

  it("plays the ringtone once for 3 s, then rewinds it and makes it loop again", () => {
    const { n, told, el } = previewing();
    n.previewCallRingtone();
    expect(el(0).playing && !el(0).loop).toBe(true);
    vi.advanceTimersByTime(2999);
    expect(told.at(-1)).toBe("call");
    vi.advanceTimersByTime(1);
    expect(told.at(-1)).toBeNull();
    expect(el(0).playing).toBe(false);
    expect(el(0).loop).toBe(true);
  });

  it("a message preview stops a ringtone preview", () => {
    const { n, told, el } = previewing();
    n.previewCallRingtone();
    n.previewMessageSound();
    expect(el(0).playing).toBe(false);
    expect(el(0).loop).toBe(true);
    expect(told).toEqual([null, "call", null, "message"]);
    // The stopped ringtone preview's timer is gone with it.
    vi.advanceTimersByTime(5000);
    expect(told.at(-1)).toBe("message");
  });

  it("leaves a real call's ringtone alone", () => {
    const sounds = fakeSounds();
    const n = new Notifier(() => 0, sounds.factory);
    const told: (string | null)[] = [];
    n.subscribeSoundPreview((p) => told.push(p));
    // Nothing while a real call rings.
    n.startCallRingtone("c1");
    n.previewCallRingtone();
    expect(told).toEqual([null]);
    n.stopCallRingtone();
    // A call that rings during the preview keeps ringing when the preview ends or is stopped.
    n.previewCallRingtone();
    n.startCallRingtone("c2");
    vi.advanceTimersByTime(3000);
    expect(sounds.made[0].el.playing && sounds.made[0].el.loop).toBe(true);
    n.previewMessageSound();
    n.stopSoundPreview();
    expect(sounds.made[0].el.playing).toBe(true);
    expect(n.ringing).toBe("c2");
  });

  it("keeps one listener; an old listener's unsubscribe leaves the new one", () => {
    const { n } = previewing();
    const first: (string | null)[] = [];
    const second: (string | null)[] = [];
    const offFirst = n.subscribeSoundPreview((p) => first.push(p));
    n.previewMessageSound();
    n.subscribeSoundPreview((p) => second.push(p));
    offFirst();
    n.stopSoundPreview();
    expect(first).toEqual([null, "message"]);
    expect(second).toEqual(["message", null]);
  });
});

describe("unlocking the sounds in the first gesture", () => {
  it("is a 300-byte silent mono 8 kHz 8-bit PCM WAV, inline", () => {
    const bytes = silentWav();
    const view = new DataView(bytes.buffer);
    const text = (at: number) => String.fromCharCode(...bytes.slice(at, at + 4));
    expect(bytes.length).toBe(300);
    expect([text(0), text(8), text(12), text(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect(view.getUint32(4, true)).toBe(292);
    expect([view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true), view.getUint16(34, true)]).toEqual([1, 1, 8000, 8]);
    expect(view.getUint32(40, true)).toBe(256);
    expect(bytes.slice(44).every((b) => b === 128)).toBe(true);
    expect(SILENT_WAV_URL.startsWith("data:audio/wav;base64,")).toBe(true);
    expect(Uint8Array.from(atob(SILENT_WAV_URL.split(",")[1]), (c) => c.charCodeAt(0))).toEqual(bytes);
  });

  it("plays the silence on the message and invite elements once, gives them their sources back, and stops listening", async () => {
    const sounds = fakeSounds();
    const n = new Notifier(() => 0, sounds.factory);
    const target = new EventTarget();
    const listening = { added: [] as string[], removed: [] as string[] };
    const add = target.addEventListener.bind(target);
    const remove = target.removeEventListener.bind(target);
    const watched = {
      addEventListener: (kind: string, fn: EventListener, options?: AddEventListenerOptions) => {
        expect(options).toMatchObject({ capture: true, passive: true });
        listening.added.push(kind);
        add(kind, fn, options);
      },
      removeEventListener: (kind: string, fn: EventListener, options?: EventListenerOptions) => {
        listening.removed.push(kind);
        remove(kind, fn, options);
      },
    };
    n.primeNotificationAudio(watched);
    expect(listening.added.sort()).toEqual(["keydown", "pointerdown", "touchstart"]);
    expect(sounds.made.length).toBe(0);
    // A second gesture while the first one's plays are still running starts nothing more.
    target.dispatchEvent(new Event("keydown"));
    target.dispatchEvent(new Event("pointerdown"));
    await vi.waitFor(() => expect(listening.removed.length).toBe(3));
    expect(sounds.made.length).toBe(2);
    for (const { url, el } of sounds.made) {
      expect(el.played).toEqual([SILENT_WAV_URL]);
      expect(el.src).toBe(url);
      expect(el.loads).toBe(1);
      expect(el.playing).toBe(false);
      expect(el.currentTime).toBe(0);
    }
    target.dispatchEvent(new Event("touchstart"));
    expect(sounds.made.every(({ el }) => el.plays === 1)).toBe(true);
    // Primed once per page: asking again listens to nothing.
    n.primeNotificationAudio(watched);
    expect(listening.added.length).toBe(3);
    // The real sound then plays from its own source.
    n.playSound("message");
    expect(sounds.made[0].el.played.at(-1)).toBe(sounds.made[0].url);
  });

  it("goes on when playback is refused", async () => {
    const sounds = fakeSounds();
    const n = new Notifier(() => 0, (url) => {
      const el = sounds.factory(url);
      el.play = () => Promise.reject(new Error("NotAllowedError"));
      return el;
    });
    const target = new EventTarget();
    n.primeNotificationAudio(target);
    target.dispatchEvent(new Event("pointerdown"));
    await vi.waitFor(() => expect(sounds.made.every(({ url, el }) => el.src === url && el.loads === 1)).toBe(true));
  });
});

describe("system notifications", () => {
  it.each<[string, unknown]>([
    ["nothing", null],
    ["a text", "message"],
    ["a number", 7],
  ])("a payload of %s shows none, without failing", async (_what, payload) => {
    const n = new Notifier();
    n.apply({ notificationsEnabled: true, notificationPreviewMode: "message" });
    await expect(n.show(payload as never, labels)).resolves.toBe(false);
  });
});

describe("notification clicks", () => {
  it.each<[string, Record<string, string>, Record<string, string>]>([
    ["a message names its chat", { kind: "message", chatId: "ch", messageId: "m", contactId: "c" }, { kind: "message", chatId: "ch" }],
    ["a request names its contact", { kind: "invite", contactId: "c", chatId: "ch" }, { kind: "invite", contactId: "c" }],
    ["a call names its chat and call", { kind: "call", chatId: "ch", callId: "k", contactId: "c" }, { kind: "call", chatId: "ch", callId: "k" }],
  ])("extra data: %s", (_what, payload, extra) => {
    expect(JSON.parse(JSON.stringify(notificationExtra(payload)))).toEqual(extra);
  });

  it("hands the click's extra data to the handler, never a click without, and nothing once unregistered", () => {
    const got: unknown[] = [];
    const registration = onNotificationAction((extra) => got.push(extra));
    for (const payload of [{ kind: "message", chatId: "ch" }, null, undefined, "text", [1], { kind: "invite", contactId: "c" }]) {
      events.dispatch(NOTIFICATION_ACTION_EVENT, payload);
    }
    expect(got).toEqual([{ kind: "message", chatId: "ch" }, { kind: "invite", contactId: "c" }]);
    registration.unregister();
    events.dispatch(NOTIFICATION_ACTION_EVENT, { kind: "message", chatId: "ch" });
    expect(got.length).toBe(2);
  });
});
