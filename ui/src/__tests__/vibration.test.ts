import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Notifier, type SoundElement } from "../app/notify";
import { CALL_VIBRATION_REPEAT_MS, VIBRATION_PATTERNS, Vibration, type VibrationKind } from "../app/vibration";

describe("vibration", () => {
  let haptics: VibrationKind[];
  let patterns: (number | number[])[];
  let vibration: Vibration;
  beforeEach(() => {
    vi.useFakeTimers();
    haptics = [];
    patterns = [];
    vibration = new Vibration(
      (kind) => {
        haptics.push(kind);
        return Promise.resolve("unsupported");
      },
      () => (p) => patterns.push(p),
    );
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    [{ notificationsEnabled: true, vibrationEnabled: true }, true],
    [{ notificationsEnabled: false, vibrationEnabled: true }, false],
    [{ notificationsEnabled: true, vibrationEnabled: false }, false],
    [null, true],
  ])("vibrates a message and an invite only when both switches allow it (%j)", (prefs, allowed) => {
    vibration.applyVibrationPrefs(prefs);
    vibration.vibrateForMessage();
    vibration.vibrateForInvite();
    expect(haptics).toEqual(allowed ? ["message", "invite"] : []);
    expect(patterns).toEqual(allowed ? [VIBRATION_PATTERNS.message, VIBRATION_PATTERNS.invite] : []);
  });

  it("repeats a call's vibration until it stops, and a late stop of another call keeps it", () => {
    vibration.startCallVibration("c1");
    vibration.startCallVibration("c1");
    expect(haptics).toEqual(["call"]);
    vi.advanceTimersByTime(CALL_VIBRATION_REPEAT_MS * 2);
    expect(haptics).toEqual(["call", "call", "call"]);
    vibration.stopCallVibration("old");
    expect(vibration.vibratingCall).toBe("c1");
    vibration.stopCallVibration("c1");
    expect(patterns.at(-1)).toBe(0);
    vi.advanceTimersByTime(CALL_VIBRATION_REPEAT_MS * 3);
    expect(haptics).toHaveLength(3);
  });

  it("stops the call vibration when vibration is switched off", () => {
    vibration.startCallVibration("c1");
    vibration.applyVibrationPrefs({ notificationsEnabled: true, vibrationEnabled: false });
    expect(vibration.vibratingCall).toBeNull();
    vi.advanceTimersByTime(CALL_VIBRATION_REPEAT_MS * 2);
    expect(haptics).toEqual(["call"]);
  });

  it("does nothing visible on a desktop: the backend's refusal and a missing vibrate function are ignored", async () => {
    const quiet = new Vibration(
      () => Promise.reject(new Error("unknown command")),
      () => null,
    );
    expect(() => {
      quiet.vibrateForMessage();
      quiet.startCallVibration("c1");
      quiet.stopCallVibration();
    }).not.toThrow();
    await vi.runAllTimersAsync();
    const throwing = new Vibration(
      () => Promise.resolve("unsupported"),
      () => () => {
        throw new Error("not allowed");
      },
    );
    expect(() => throwing.vibrateForInvite()).not.toThrow();
  });

  it("follows the ringtone's calls under its own switch", () => {
    const sound: SoundElement = {
      src: "",
      preload: "",
      loop: false,
      currentTime: 0,
      play: () => Promise.resolve(),
      pause: () => {},
      load: () => {},
    };
    const notifier = new Notifier(() => 0, () => sound, vibration);
    notifier.startCallRingtone("c1");
    expect(vibration.vibratingCall).toBe("c1");
    // The ringtone switched off: the sound stops, the vibration goes on.
    notifier.apply({ callRingtoneEnabled: false });
    expect(notifier.ringing).toBeNull();
    expect(vibration.vibratingCall).toBe("c1");
    notifier.stopCallRingtone("c1");
    expect(vibration.vibratingCall).toBeNull();
    // A ringtone that is off still lets a new call vibrate; a dismissed call does not.
    notifier.startCallRingtone("c2");
    expect(vibration.vibratingCall).toBe("c2");
    notifier.dismissCallRingtone("c2");
    notifier.startCallRingtone("c2");
    expect(vibration.vibratingCall).toBeNull();
  });
});
