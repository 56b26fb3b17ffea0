// The test notification of the notification settings: shown whatever the window's focus (the
// user asked for it), through the program's window when the page runs inside it, else through
// the browser's notifications after asking for permission once.
import { invoke, isInsideShell } from "../api/transport";

export type TestNotificationLabels = {
  appTitle: string;
  newMessage: string;
  newInvite: string;
  incomingCall: string;
  testBody: string;
  sampleSender: string;
  sampleMessage: string;
};

export async function isNotificationPermissionGranted(): Promise<boolean> {
  if (isInsideShell()) {
    return true;
  }
  return typeof Notification !== "undefined" && Notification.permission === "granted";
}

// True when the notification was shown.
export async function showTestNotification(labels: TestNotificationLabels): Promise<boolean> {
  if (isInsideShell()) {
    await invoke("shell:notify", { title: labels.appTitle, body: labels.testBody });
    return true;
  }
  if (typeof Notification === "undefined") {
    return false;
  }
  let permission = Notification.permission;
  if (permission === "default") {
    permission = await Notification.requestPermission();
  }
  if (permission !== "granted") {
    return false;
  }
  new Notification(labels.appTitle, { body: labels.testBody, tag: "halvo-test" });
  return true;
}
