// The device bridge `HalvoNative` that phone builds place on the page. On the desktop it is
// absent and every function gives its harmless answer (false or none); with a bridge, each
// calls its method and reads the JSON envelope {ok, error, ...}.
import { invoke } from "../api/transport";
import { logFailure } from "../app/failures";
import { isIosDevice } from "./platform";

type BridgeMethod = (...args: unknown[]) => string;
type Bridge = Partial<Record<string, BridgeMethod>>;
type Envelope = { ok: boolean; error?: string; [member: string]: unknown };

declare global {
  interface Window {
    HalvoNative?: Bridge;
  }
}

function bridge(): Bridge | undefined {
  return typeof window === "undefined" ? undefined : window.HalvoNative;
}

function method(name: string): BridgeMethod | undefined {
  const b = bridge();
  const m = b?.[name];
  return typeof m === "function" ? m.bind(b) : undefined;
}

// File and backup methods: a text that is not JSON is a failure naming the first 200 characters.
export function readFileEnvelope(text: string): Envelope {
  try {
    const value = JSON.parse(text);
    if (value && typeof value === "object" && typeof value.ok === "boolean") {
      return value as Envelope;
    }
    return { ok: false, error: "bad envelope" };
  } catch {
    return { ok: false, error: "HalvoNative returned non-JSON payload: " + text.slice(0, 200) };
  }
}

// Device methods: a parse failure carries its own message; a value without a boolean ok is
// "bad envelope".
export function readDeviceEnvelope(text: string): Envelope {
  try {
    const value = JSON.parse(text);
    if (value && typeof value === "object" && typeof value.ok === "boolean") {
      return value as Envelope;
    }
    return { ok: false, error: "bad envelope" };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

function callDevice(name: string, ...args: unknown[]): Envelope | null {
  const m = method(name);
  if (!m) {
    return null;
  }
  try {
    return readDeviceEnvelope(m(...args));
  } catch (e) {
    return { ok: false, error: String(e) };
  }
}

function callFile(name: string, ...args: unknown[]): Envelope | null {
  const m = method(name);
  return m ? readFileEnvelope(m(...args)) : null;
}

export const hasNativeBridge = (): boolean => bridge() !== undefined;
export const hasNativeBackupPickers = (): boolean =>
  !!method("pickBackupExportUri") && !!method("pickBackupImportUri");
export const canCopyContentUriToFile = (): boolean => !!method("readContentUriToFile");
export const canRequestBatteryExemption = (): boolean => !!method("requestBatteryExemption");
export const canControlSpeakerphone = (): boolean =>
  !!method("setSpeakerphone") || isIosDevice();

export async function copyContentUriToFile(uri: string, path: string): Promise<boolean> {
  const answer = callFile("readContentUriToFile", uri, path);
  if (!answer) {
    return false;
  }
  if (!answer.ok) {
    throw new Error("HalvoNative.readContentUriToFile: " + (answer.error ?? ""));
  }
  return true;
}

export async function writeContentUriFromFile(uri: string, path: string): Promise<boolean> {
  const answer = callFile("writeContentUriFromFile", uri, path);
  if (!answer) {
    return false;
  }
  if (!answer.ok) {
    throw new Error("HalvoNative.writeContentUriFromFile: " + (answer.error ?? ""));
  }
  return true;
}

async function pick(name: string, ...args: unknown[]): Promise<string | null> {
  const answer = callFile(name, ...args);
  if (!answer) {
    return null;
  }
  if (!answer.ok) {
    throw new Error("HalvoNative." + name + ": " + (answer.error ?? ""));
  }
  if (answer.cancelled === true) {
    return null;
  }
  if (typeof answer.uri !== "string" || answer.uri === "") {
    throw new Error("HalvoNative." + name + " returned empty URI");
  }
  return answer.uri;
}

export const pickBackupExportUri = (suggested: string) => pick("pickBackupExportUri", suggested);
export const pickBackupImportUri = () => pick("pickBackupImportUri");

// Reads a picked file through the bridge; null when the bridge cannot (the caller then reads
// the path through the shell).
export async function readContentUri(uri: string): Promise<string | null> {
  const answer = callFile("readContentUri", uri);
  if (!answer) {
    return null;
  }
  if (!answer.ok) {
    throw new Error("HalvoNative.readContentUri: " + (answer.error ?? ""));
  }
  if (typeof answer.b64 !== "string") {
    throw new Error("HalvoNative.readContentUri returned empty payload");
  }
  return answer.b64;
}

export async function startCallAudioSession(speaker = false): Promise<boolean> {
  const answer = callDevice("startCallAudio", speaker);
  if (answer) {
    return answer.ok;
  }
  if (isIosDevice()) {
    return iosAudioSession("call_audio_session_start", () => invoke("call_audio_session_start", { speaker }));
  }
  return false;
}

export async function setCallSpeakerphone(on: boolean): Promise<boolean> {
  const answer = callDevice("setSpeakerphone", on);
  if (answer) {
    return answer.ok;
  }
  if (isIosDevice()) {
    return iosAudioSession("call_audio_session_set_speaker", () => invoke("call_audio_session_set_speaker", { on }));
  }
  return false;
}

export async function stopCallAudioSession(): Promise<boolean> {
  const answer = callDevice("stopCallAudio");
  if (answer) {
    return answer.ok;
  }
  if (isIosDevice()) {
    return iosAudioSession("call_audio_session_stop", () => invoke("call_audio_session_stop"));
  }
  return false;
}

// The phone host's audio session command: false (and a line in the log) when it failed.
async function iosAudioSession(command: string, call: () => Promise<unknown>): Promise<boolean> {
  try {
    await call();
    return true;
  } catch (e) {
    logFailure(command, e);
    return false;
  }
}

const okOf = (answer: Envelope | null): boolean => answer?.ok ?? false;

export const setKeepScreenOn = (on: boolean) => okOf(callDevice("setKeepScreenOn", on));
export const setChatKeepScreenOn = (on: boolean) => okOf(callDevice("setChatKeepScreenOn", on));
export const setBackupKeepScreenOn = (on: boolean) =>
  okOf(callDevice("setBackupKeepScreenOn", on));
export const requestBatteryExemption = () => okOf(callDevice("requestBatteryExemption"));
export const openBatteryOptimizationSettings = () =>
  okOf(callDevice("openBatteryOptimizationSettings"));
export const openAppSettings = () => okOf(callDevice("openAppSettings"));
export const shareBase64File = (name: string, mime: string, b64: string) =>
  okOf(callDevice("shareBase64File", name, mime, b64));

export function isIgnoringBatteryOptimizations(): boolean | null {
  const answer = callDevice("isIgnoringBatteryOptimizations");
  if (!answer || !answer.ok) {
    return null;
  }
  return answer.ignoring === true;
}

// No envelope: the answer is not read and failures are ignored.
export function setStatusBarLight(light: boolean): void {
  try {
    method("setStatusBarLight")?.(light);
  } catch {
    // nothing to do on a failure
  }
}
