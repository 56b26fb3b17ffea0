import { describe, expect, it } from "vitest";
import { effectivePrefs, notificationContent, Notifier } from "../app/notify";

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
