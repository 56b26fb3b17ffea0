// @vitest-environment jsdom
// The delivery state in a message's footer: what each status of a received message shows, and
// the failure row with its retry button that only an own message gets.
import { act, createElement } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { LocaleProvider } from "../app/LocaleProvider";
import { documentRootForEachTest } from "./dom_harness";
import type { DisplayState, Message } from "../screens/chat/messageModel";
import { MessageRow } from "../screens/chat/MessageRow";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const dom = documentRootForEachTest();
let retried: string[];

const message = (direction: "inbound" | "outbound", status: string): Message =>
  ({
    message_id: "m1",
    local_id: "m1",
    chat_id: "c1",
    sender_public_key: direction === "inbound" ? "ANN" : "OWN",
    direction,
    text: "hello",
    status,
    created_at: "2026-12-28T10:00:00Z",
    display_at: "2026-12-28T10:00:00Z",
    quote: null,
  }) as Message;

async function render(m: Message, status: DisplayState) {
  await act(async () =>
    dom.root.render(
      createElement(
        LocaleProvider,
        null,
        createElement(MessageRow, {
          row: { message: m, divider: null, runStart: true, runEnd: true },
          selfChat: false,
          authorName: () => "Ann",
          quoteAuthor: () => "Ann",
          status,
          onRetry: (msg: Message) => retried.push(msg.message_id),
          onQuoteClick: () => {},
        }),
      ),
    ),
  );
}

beforeEach(() => {
  retried = [];
});

describe("message status", () => {
  // The pane's state for each status of a received message, the element it shows and its tip.
  const inbound: [string, DisplayState, string | null, string | null][] = [
    ["pending", { kind: "spinner", tooltipKey: "messageStatus.pending" }, ".msg-status-pending.spin", "Sending…"],
    ["sent", { kind: "sent", tooltipKey: "messageStatus.sent" }, ".msg-status-sent", "Awaiting delivery"],
    ["delivered", { kind: "delivered", tooltipKey: "messageStatus.delivered" }, ".msg-status-delivered", "Delivered"],
    ["read", { kind: "read", tooltipKey: "messageStatus.read" }, ".msg-status-read", "Read"],
    ["failed", { kind: "failed", tooltipKey: "messageStatus.failed" }, ".msg-status-failed", "Failed"],
    ["unknown", { kind: "none" }, null, null],
  ];
  it.each(inbound)("a received message that is %s shows its icon only", async (status, state, icon, tip) => {
    await render(message("inbound", status), state);
    const meta = dom.host.querySelector(".message-meta")!;
    if (icon === null) {
      expect(meta.querySelector("[data-status]")).toBeNull();
    } else {
      expect(meta.querySelector(icon)).not.toBeNull();
      expect(meta.querySelector("[data-status]")!.getAttribute("title")).toBe(tip);
    }
    // Nothing to send again, and no label beside the icon.
    expect(meta.querySelector(".msg-status-retry")).toBeNull();
    expect(meta.querySelector(".msg-status-label")).toBeNull();
  });

  it("an own failed message shows the label and a retry button that retries it", async () => {
    await render(message("outbound", "failed"), { kind: "failed", tooltipKey: "messageStatus.detail.failed" });
    const meta = dom.host.querySelector(".message-meta")!;
    expect(meta.querySelector(".msg-status-label")?.textContent).toBe("Failed");
    expect(meta.querySelector(".msg-status-failed")).not.toBeNull();
    await act(async () => meta.querySelector<HTMLButtonElement>(".msg-status-retry")!.click());
    expect(retried).toEqual(["m1"]);
  });
});
