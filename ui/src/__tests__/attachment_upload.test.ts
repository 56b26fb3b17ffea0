import { describe, expect, it } from "vitest";
import { type UploadCommands, type UploadEnv, uploadAttachment } from "../screens/chat/attachmentUpload";

const MiB = 1024 * 1024;

// Records every command with the byte length of its base64 payload; failAt names a call that fails.
function recorder(failAt?: { command: string; nth: number }) {
  const calls: string[] = [];
  const counts = new Map<string, number>();
  const step = (command: string, detail = "") => {
    const n = (counts.get(command) ?? 0) + 1;
    counts.set(command, n);
    calls.push(detail ? command + " " + detail : command);
    if (failAt && failAt.command === command && failAt.nth === n) {
      return Promise.reject({ code: "internal", message: "disk full" });
    }
    return Promise.resolve();
  };
  const commands: UploadCommands = {
    sendAttachmentMessage: (chat, name, mime, b64, caption, quoted) =>
      step("send", [chat, name, mime, b64.length, caption, quoted].join("|")).then(() => ({ message_id: "stored" })),
    beginAttachmentUpload: (chat, name, mime, size, caption, quoted) =>
      step("begin", [chat, name, mime, size, caption, quoted].join("|")).then(() => "up-1"),
    appendAttachmentUpload: (id, b64) => step("append", id + "|" + b64.length),
    finalizeAttachmentUpload: (id, chat, name, mime, caption, quoted) =>
      step("finalize", [id, chat, name, mime, caption, quoted].join("|")).then(() => ({ message_id: "stored" })),
    abortAttachmentUpload: (id) => step("abort", id),
  };
  return { commands, calls };
}

// Reads slices by their size alone: a real base64 of each would only slow the test.
const env: UploadEnv = {
  readBase64: async (blob) => "A".repeat(Math.ceil(blob.size / 3) * 4),
  nextFrame: async () => {},
};

const b64Len = (bytes: number) => Math.ceil(bytes / 3) * 4;

function fileOf(size: number, type = "") {
  return new File([new Uint8Array(size)], "big.bin", { type });
}

describe("attachment upload", () => {
  it.each([
    ["a file of exactly 8 MiB goes in one call", 8 * MiB, ["send c1|big.bin|application/octet-stream|" + b64Len(8 * MiB) + "|cap|q1"]],
    [
      "one byte more goes in three chunks of 4 MiB, 4 MiB and 1 byte",
      8 * MiB + 1,
      [
        // The begin says what the upload is for, so that a page closed mid-file leaves the message.
        "begin c1|big.bin|application/octet-stream|" + (8 * MiB + 1) + "|cap|q1",
        "append up-1|" + b64Len(4 * MiB),
        "append up-1|" + b64Len(4 * MiB),
        "append up-1|" + b64Len(1),
        "finalize up-1|c1|big.bin|application/octet-stream|cap|q1",
      ],
    ],
    ["an empty file goes in one call", 0, ["send c1|big.bin|application/octet-stream|0|cap|q1"]],
  ])("%s", async (_, size, expected) => {
    const { commands, calls } = recorder();
    const progress: [number, number][] = [];
    const saved = await uploadAttachment(commands, "c1", fileOf(size), "cap", "q1", (s, t) => progress.push([s, t]), env);
    expect(saved).toEqual({ message_id: "stored" });
    expect(calls).toEqual(expected);
    expect(progress[0]).toEqual([0, size]);
    expect(progress[progress.length - 1]).toEqual([size, size]);
    expect(progress.map((p) => p[0])).toEqual([...progress.map((p) => p[0])].sort((a, b) => a - b));
  });

  it("reads only one slice of a large file at a time", async () => {
    const { commands } = recorder();
    const sizes: number[] = [];
    await uploadAttachment(commands, "c1", fileOf(9 * MiB), null, null, () => {}, {
      ...env,
      readBase64: async (blob) => {
        sizes.push(blob.size);
        return "";
      },
    });
    expect(sizes).toEqual([4 * MiB, 4 * MiB, 1 * MiB]);
  });

  it("keeps the file's own type and passes a missing caption as null", async () => {
    const { commands, calls } = recorder();
    await uploadAttachment(commands, "c1", fileOf(3, "video/mp4"), null, null, () => {}, env);
    expect(calls).toEqual(["send c1|big.bin|video/mp4|4||"]);
  });

  const begun = "begin c1|big.bin|application/octet-stream|" + (8 * MiB + 1) + "||";
  it.each([
    ["the second append", { command: "append", nth: 2 }, [begun, "append up-1|" + b64Len(4 * MiB), "append up-1|" + b64Len(4 * MiB), "abort up-1"]],
    ["the finalize", { command: "finalize", nth: 1 }, [begun, "append up-1|" + b64Len(4 * MiB), "append up-1|" + b64Len(4 * MiB), "append up-1|" + b64Len(1), "finalize up-1|c1|big.bin|application/octet-stream||", "abort up-1"]],
  ])("a failure of %s aborts the upload and passes the failure on", async (_, failAt, expected) => {
    const { commands, calls } = recorder(failAt);
    await expect(uploadAttachment(commands, "c1", fileOf(8 * MiB + 1), null, null, () => {}, env)).rejects.toMatchObject({ message: "disk full" });
    expect(calls).toEqual(expected);
  });

  it("a failing begin has nothing to abort", async () => {
    const { commands, calls } = recorder({ command: "begin", nth: 1 });
    await expect(uploadAttachment(commands, "c1", fileOf(8 * MiB + 1), null, null, () => {}, env)).rejects.toBeTruthy();
    expect(calls).toEqual([begun]);
  });
});
