// Whether the microphone can be opened, asked before a call is placed or answered. The system is
// asked first (`askSystem`, whose answer and failure do not matter: a desktop answers
// "unsupported"), then the webview; the probe stream is stopped at once, the call opens its own
// when it starts.
import type { CallEngineEnv } from "./peerTypes";

export type MicrophoneAccess = { available: boolean; denied: boolean };

export async function microphoneAccess(
  env: Pick<CallEngineEnv, "getUserMedia">,
  askSystem: () => Promise<unknown> = () => Promise.resolve(),
): Promise<MicrophoneAccess> {
  if (!env.getUserMedia) {
    return { available: false, denied: false };
  }
  try {
    await askSystem();
  } catch {
    // Only the webview's answer decides.
  }
  try {
    const stream = await env.getUserMedia({ audio: true, video: false });
    for (const t of stream.getTracks()) {
      t.stop();
    }
    return { available: true, denied: false };
  } catch (e) {
    const name = e && typeof e === "object" ? (e as { name?: unknown }).name : undefined;
    return { available: false, denied: name === "NotAllowedError" };
  }
}
