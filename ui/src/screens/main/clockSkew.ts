// The clock-skew warning: the backend reports the device clock's offset from the network in
// seconds (signed); the toast shows its size in whole seconds.

export const CLOCK_SKEW_TOAST_MS = 15_000;

// The whole seconds to show for a warning's payload, or null when there is nothing to show (not a
// finite number, or less than half a second off).
export function clockSkewSeconds(payload: unknown): number | null {
  if (typeof payload !== "number" || !Number.isFinite(payload)) {
    return null;
  }
  const seconds = Math.round(Math.abs(payload));
  return seconds === 0 ? null : seconds;
}
