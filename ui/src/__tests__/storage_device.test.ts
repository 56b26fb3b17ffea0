// Local-storage readings and the desktop answers of the device functions.
// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { isSectionOpen, normalizeSkin, setSectionOpen, tolerantFlag } from "../api/storage";
import {
  canControlSpeakerphone,
  hasNativeBridge,
  isIgnoringBatteryOptimizations,
  pickBackupImportUri,
  readFileEnvelope,
  setKeepScreenOn,
} from "../device/bridge";
import { base64ToBytes, bytesToBase64, fileTimestamp, sanitizeFileStem } from "../device/files";
import { errorCode, errorText } from "../api/errors";

describe("stored preferences", () => {
  const flags: [unknown, boolean, boolean][] = [
    ["off", true, false], ["maybe", true, true], ["maybe", false, false], [" YES ", false, true],
    [true, false, true], ["0", true, false], [undefined, true, true],
  ];
  it.each(flags)("%j with default %s reads %s", (value, fallback, want) => {
    expect(tolerantFlag(value, fallback)).toBe(want);
  });

  it("reads unknown skins as halvo and sections as closed unless exactly true", () => {
    expect(normalizeSkin("neon")).toBe("halvo");
    expect(normalizeSkin("meadow")).toBe("meadow");
    expect(isSectionOpen("network.proxy")).toBe(false);
    localStorage.setItem("halvo.section_open.network.proxy", "yes");
    expect(isSectionOpen("network.proxy")).toBe(false);
    setSectionOpen("network.proxy", true);
    expect(isSectionOpen("network.proxy")).toBe(true);
  });
});

describe("file helpers", () => {
  it.each([
    [" My: Profile/2 ", "My-Profile-2"],
    ["???", "halvo-profile"],
    ["a\tb\u0001c", "a-b-c"],
  ])("sanitizeFileStem(%j) = %s", (input, want) => {
    expect(sanitizeFileStem(input)).toBe(want);
  });

  it("stamps local time and round-trips large base64", () => {
    expect(fileTimestamp(new Date(2026, 0, 2, 3, 4, 5))).toBe("20260102-030405");
    const bytes = new Uint8Array(100000).map((_, i) => i % 256);
    expect(base64ToBytes(bytesToBase64(bytes))).toEqual(bytes);
  });
});

describe("the device bridge on the desktop", () => {
  it("gives the harmless answers", async () => {
    expect(hasNativeBridge()).toBe(false);
    expect(isIgnoringBatteryOptimizations()).toBeNull();
    expect(setKeepScreenOn(true)).toBe(false);
    expect(canControlSpeakerphone()).toBe(false);
    await expect(pickBackupImportUri()).resolves.toBeNull();
  });

  it("reads broken envelopes as failures", () => {
    expect(readFileEnvelope("not json").error).toBe("HalvoNative returned non-JSON payload: not json");
    expect(readFileEnvelope('{"x":1}')).toEqual({ ok: false, error: "bad envelope" });
  });
});

describe("error texts", () => {
  it("prefers the page's own message, then a text, then the backend's message", () => {
    expect(errorText(new Error("page"), "fb")).toBe("page");
    expect(errorText("plain", "fb")).toBe("plain");
    expect(errorText({ code: "internal", message: "disk" }, "fb")).toBe("disk");
    expect(errorText({ code: "internal", message: "" }, "fb")).toBe("fb");
    expect(errorCode({ code: "wrong_password", message: "x" })).toBe("wrong_password");
    expect(errorCode("wrong_password")).toBeNull();
  });
});

describe("the input menu's placement", () => {
  it("opens above a pointer in the lower half and stays 10 px inside the view", async () => {
    const { menuPlacement } = await import("../components/InputContextMenu");
    const view = { width: 1000, height: 800 };
    const corner = menuPlacement({ x: 995, y: 790 }, 4, view);
    expect(corner.height).toBe(4 * 36 + 12 + 3 * 2);
    expect(corner.left).toBe(1000 - 196 - 10);
    expect(corner.top).toBe(790 - corner.height - 10);
    const top = menuPlacement({ x: 2, y: 3 }, 2, view);
    expect(top).toEqual({ left: 10, top: 13, height: 2 * 36 + 12 + 2 });
  });
});

describe("the keyboard estimate", () => {
  it("uses the stored height within 240 px and 55 % of the window", async () => {
    const { estimatedHeight } = await import("../device/keyboardInset");
    Object.defineProperty(window, "innerHeight", { value: 1000, configurable: true });
    localStorage.removeItem("halvo.last_keyboard_height");
    expect(estimatedHeight()).toBe(336);
    localStorage.setItem("halvo.last_keyboard_height", "100");
    expect(estimatedHeight()).toBe(240);
    localStorage.setItem("halvo.last_keyboard_height", "900");
    expect(estimatedHeight()).toBe(550);
  });
});

describe("texts stay text", () => {
  it("no page source inserts markup", async () => {
    const { readdirSync, readFileSync, statSync } = await import("node:fs");
    const { join } = await import("node:path");
    const root = join(__dirname, "..");
    const sources: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) {
          if (name !== "__tests__") walk(path);
        } else if (/\.(ts|tsx)$/.test(name)) {
          sources.push(path);
        }
      }
    };
    walk(root);
    expect(sources.length).toBeGreaterThan(20);
    for (const path of sources) {
      const text = readFileSync(path, "utf8");
      expect(/dangerouslySetInnerHTML|\.innerHTML|\.outerHTML|insertAdjacentHTML|document\.write/.test(text), path).toBe(false);
    }
  });
});
