// Failed commands that no screen is waiting on (a poll, a refresh after an action that itself
// worked, a tray badge, a setting pushed to the host) are written to the console with the
// command's name and the failure's code, so that they show in the log instead of vanishing. A
// failure the user caused is shown by the screen where they acted, not here.
import { errorCode, errorText } from "../api/errors";

// "[halvo] <what> failed (<code>): <text>"; `what` is a command name, or the name of a
// refresh that runs several commands. A failure without a code (the shell's own texts, the
// page's own errors) is written as "no code".
export function failureLine(what: string, error: unknown): string {
  const code = errorCode(error) ?? "no code";
  const text = errorText(error, "");
  return "[halvo] " + what + " failed (" + code + ")" + (text ? ": " + text : "");
}

export function logFailure(what: string, error: unknown): void {
  console.warn(failureLine(what, error));
}

// A rejection handler for a promise nobody awaits: `.catch(logFailed("get_version_info"))`.
export function logFailed(what: string): (error: unknown) => void {
  return (error) => logFailure(what, error);
}
