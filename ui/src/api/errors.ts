// Reading a rejected call: commands reject with {code, message}, the shell's command layer with
// a plain text, and the page's own failures are Error objects.

// The text to show: an Error's message, a non-empty text, a non-empty `message` member, else
// the fallback.
export function errorText(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) {
    return error.message;
  }
  if (typeof error === "string" && error.trim() !== "") {
    return error;
  }
  if (error && typeof error === "object") {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string" && message.trim() !== "") {
      return message;
    }
  }
  return fallback;
}

// The `code` member of a command failure, or none.
export function errorCode(error: unknown): string | null {
  if (error && typeof error === "object" && !(error instanceof Error)) {
    const code = (error as { code?: unknown }).code;
    if (typeof code === "string") {
      return code;
    }
  }
  return null;
}

// A failure raised inside the page (not an answer of the backend).
export function isPageError(error: unknown): error is Error {
  return error instanceof Error;
}

// The text for a failure where only the page's own failures speak for themselves: an Error's
// message, else the screen's fallback. A backend failure {code, message} gets the fallback, so
// the screen shows its own (translated) text rather than the backend's English wording.
export function pageErrorText(error: unknown, fallback: string): string {
  return isPageError(error) && error.message ? error.message : fallback;
}

// A failure because the disk is full: the backend passes the store's own text through an
// `internal` failure, SQLite's "database or disk is full" or the system's "No space left on
// device".
export function isDiskFull(error: unknown): boolean {
  const code = errorCode(error);
  if (code !== null && code !== "internal") {
    return false;
  }
  return /database or disk is full|no space left on device/i.test(errorText(error, ""));
}
