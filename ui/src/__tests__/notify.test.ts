import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { effectivePrefs, notificationContent, Notifier, type SoundElement } from "../app/notify";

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
  const made: { url: string; el: SoundElement & { playing: boolean; plays: number; finish(): void } }[] = [];
  const factory = (url: string) => {
    const el = {
      preload: "",
      loop: false,
      currentTime: 5,
      playing: false,
      plays: 0,
      onended: null as ((ev: Event) => unknown) | null,
      play() {
        this.playing = true;
        this.plays++;
        return Promise.resolve();
      },
      pause() {
        this.playing = false;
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
