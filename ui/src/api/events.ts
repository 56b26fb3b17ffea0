// The backend events the interface listens to, by name.
import { listen } from "./transport";

export const EVENTS = [
  "inbox-changed",
  "outbox-changed",
  "app-notification",
  "call-state-changed",
  "call-ice-candidate",
  "chat-transport-changed",
  "peer-avatar-changed",
  "peer-profile-card-changed",
  "attachment-transfer-changed",
  "own-devices-changed",
  "chat-restore-consent",
  "chat-restore-progress",
  "backup-export-progress",
  "clock-skew-warning",
  "background-restriction-changed",
] as const;

export type EventName = (typeof EVENTS)[number];

// Subscribes to one of the events; returns the unsubscribe function.
export function subscribe<T = unknown>(name: EventName, handler: (payload: T) => void): () => void {
  return listen(name, (payload) => handler(payload as T));
}
