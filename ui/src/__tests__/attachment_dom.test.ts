// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { type Reply, useTransport } from "../api/transport";
import { LocaleProvider } from "../app/LocaleProvider";
import { AttachmentCard } from "../screens/chat/AttachmentCard";
import type { MessageAttachmentView } from "../screens/chat/attachmentModel";
import { Composer } from "../screens/chat/Composer";
import type { Message } from "../screens/chat/messageModel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const mounted: { root: Root; host: HTMLElement }[] = [];
afterEach(() => {
  for (const m of mounted.splice(0)) {
    act(() => m.root.unmount());
    m.host.remove();
  }
});

function mount(element: React.ReactElement): HTMLElement {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  act(() => root.render(createElement(LocaleProvider, null, element)));
  mounted.push({ root, host });
  return host;
}

// A file that reports the given size without holding its bytes.
function sizedFile(size: number, name = "movie.mkv"): File {
  const file = new File(["x"], name, { type: "video/x-matroska" });
  Object.defineProperty(file, "size", { value: size });
  return file;
}

function choose(host: HTMLElement, file: File) {
  const input = host.querySelector<HTMLInputElement>("input.composer-file-input")!;
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  act(() => {
    input.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

describe("composer with a file", () => {
  function composer() {
    const calls = { tooLarge: [] as number[], files: [] as [string, string][], texts: [] as string[] };
    const host = mount(
      createElement(Composer, {
        quote: null,
        onClearQuote: () => {},
        onSend: async (text: string) => void calls.texts.push(text),
        onSendFile: (file: File, caption: string) => void calls.files.push([file.name, caption]),
        onTooLarge: (limit: number) => void calls.tooLarge.push(limit),
        onFocused: () => {},
      }),
    );
    return { host, calls };
  }

  it.each([
    ["exactly 1 GiB is taken", 1073741824, "1.0 GiB", []],
    ["one byte more is refused with the limit", 1073741825, null, [1073741824]],
  ])("%s", (_, size, shownSize, tooLarge) => {
    const { host, calls } = composer();
    choose(host, sizedFile(size));
    const chip = host.querySelector(".composer-attachment-chip");
    expect(calls.tooLarge).toEqual(tooLarge);
    if (shownSize) {
      expect(chip?.textContent).toContain("movie.mkv");
      expect(chip?.textContent).toContain(shownSize);
    } else {
      expect(chip).toBeNull();
    }
  });

  it("sends the file with the trimmed text as caption, then forgets it; a removed file is not sent", async () => {
    const { host, calls } = composer();
    const field = host.querySelector("textarea")!;
    const send = host.querySelector<HTMLButtonElement>(".send-btn")!;
    expect(send.disabled).toBe(true);
    choose(host, sizedFile(10, "a.bin"));
    expect(send.disabled).toBe(false);
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
      setter.call(field, "  look  ");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      host.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    });
    expect(calls.files).toEqual([["a.bin", "look"]]);
    expect(calls.texts).toEqual([]);
    expect(host.querySelector(".composer-attachment-chip")).toBeNull();

    choose(host, sizedFile(10, "b.bin"));
    await act(async () => {
      host.querySelector<HTMLButtonElement>(".composer-attachment-chip .composer-quote-chip-clear")!.click();
    });
    await act(async () => {
      host.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    });
    expect(calls.files).toEqual([["a.bin", "look"]]);
  });
});

describe("attachment card actions", () => {
  const attachment: MessageAttachmentView = {
    id: "att",
    transfer_id: "tr-1",
    file_name: "photo.jpg",
    mime_type: "image/jpeg",
    media_kind: "image",
    size_bytes: 2048,
    status: "receiving",
    bytes_transferred: 0,
    total_bytes: 2048,
    receiver_decision: "awaiting",
    peer_transfer_control: true,
  };
  const message: Message = {
    message_id: "m1",
    chat_id: "c1",
    sender_public_key: "peer",
    direction: "inbound",
    text: "",
    status: "delivered",
    created_at: "2026-03-01T10:00:00+00:00",
    display_at: "2026-03-01T10:00:00+00:00",
    attachment,
  };

  // Every call is recorded and waits until the test answers it.
  function backend() {
    const calls: { cmd: string; args: unknown; answer: (reply: Reply) => void }[] = [];
    useTransport({
      insideShell: false,
      reconnect: async () => {},
      call: (cmd, args) => new Promise<Reply>((answer) => calls.push({ cmd, args, answer })),
    });
    return calls;
  }

  function card(m: Message) {
    const seen = { replaced: [] as [string, Message][], toasts: [] as string[] };
    const host = mount(
      createElement(AttachmentCard, {
        message: m,
        attachment: m.attachment as MessageAttachmentView,
        onReplace: (id: string, next: Message) => void seen.replaced.push([id, next]),
        onAppend: () => {},
        onToast: (key: string) => void seen.toasts.push(key),
        onOpenViewer: () => {},
      }),
    );
    return { host, seen };
  }

  const buttons = (host: HTMLElement) => [...host.querySelectorAll<HTMLButtonElement>(".attachment-decision-actions button")];

  it.each([
    ["accept", 0, "accept_attachment"],
    ["decline", 1, "decline_attachment"],
  ])("%s sends the message and transfer ids, blocks both buttons meanwhile and takes the answer", async (_, index, command) => {
    const calls = backend();
    const { host, seen } = card(message);
    expect(host.querySelector("img")).toBeNull();
    await act(async () => buttons(host)[index].click());
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([[command, { messageId: "m1", transferId: "tr-1" }]]);
    expect(buttons(host).every((b) => b.disabled)).toBe(true);
    await act(async () => buttons(host)[index].click());
    expect(calls).toHaveLength(1);
    const next = { ...message, attachment: { ...attachment, receiver_decision: "accepted" } };
    await act(async () => calls[0].answer({ ok: true, value: next }));
    expect(seen.replaced).toEqual([["m1", next]]);
    expect(seen.toasts).toEqual([]);
    expect(buttons(host).every((b) => !b.disabled)).toBe(true);
  });

  it("a failed decision shows its toast and gives the buttons back", async () => {
    const calls = backend();
    const { host, seen } = card(message);
    await act(async () => buttons(host)[0].click());
    await act(async () => calls[0].answer({ ok: false, error: { code: "internal", message: "x" } }));
    expect(seen.toasts).toEqual(["attachments.decisionFailed"]);
    expect(seen.replaced).toEqual([]);
    expect(buttons(host).every((b) => !b.disabled)).toBe(true);
  });

  it.each([
    ["pause while receiving", { receiver_decision: "accepted", bytes_transferred: 10 }, "pause_attachment_transfer"],
    ["resume when I paused", { receiver_decision: "accepted", bytes_transferred: 10, receiver_paused: true }, "resume_attachment_transfer"],
  ])("the transfer toggle: %s", async (_, over, command) => {
    const calls = backend();
    const { host } = card({ ...message, attachment: { ...attachment, media_kind: "file", ...over } });
    await act(async () => host.querySelector<HTMLButtonElement>(".attachment-transfer-actions .attachment-icon-btn")!.click());
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([[command, { messageId: "m1", transferId: "tr-1" }]]);
  });
  it("a message whose upload was cut off sends the file chosen again with its caption, then deletes itself", async () => {
    const calls = backend();
    const cut: Message = {
      ...message,
      direction: "outbound",
      status: "failed",
      text: "the film",
      quote: { message_id: "q1", excerpt: "earlier", author_public_key: "peer" },
      attachment: { ...attachment, media_kind: "video", mime_type: "video/mp4", status: "failed", terminal_reason: "upload_interrupted" },
    };
    const { host, seen } = card(cut);
    const input = host.querySelector<HTMLInputElement>('[data-testid="attachment-choose-again"] input[type="file"]');
    expect(input).not.toBeNull();
    const file = new File(["abc"], "film.mp4", { type: "video/mp4" });
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    await act(async () => {
      input!.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await act(async () => {
      for (let i = 0; i < 20 && calls.length === 0; i += 1) {
        await new Promise((r) => setTimeout(r, 5));
      }
    });
    expect(calls.map((c) => c.cmd)).toEqual(["send_attachment_message"]);
    expect(calls[0].args).toMatchObject({ chatId: "c1", fileName: "film.mp4", caption: "the film", quotedMessageId: "q1" });
    const next = { ...cut, message_id: "m2", status: "pending" };
    await act(async () => calls[0].answer({ ok: true, value: next }));
    expect(seen.replaced).toEqual([["m1", next]]);
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([
      ["send_attachment_message", calls[0].args],
      ["delete_message", { messageId: "m1" }],
    ]);
  });
});
