// The loopback page's token: read from the page's own address, presented on the IPC socket and on
// the media addresses of the page's origin, and never on the program window's own scheme.
import { afterEach, describe, expect, it, vi } from "vitest";

async function loadWith(search: string) {
  vi.stubGlobal("location", { search, protocol: "http:", host: "127.0.0.1:5000", origin: "http://127.0.0.1:5000" });
  vi.resetModules();
  return {
    token: await import("../api/pageToken"),
    media: await import("../media/mediaAddress"),
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

describe("the page token", () => {
  it("is read from the page's address and rides on the socket and the page-origin media", async () => {
    const { token, media } = await loadWith("?t=abc%2B_-");
    expect(token.pageToken()).toBe("abc+_-");
    expect(token.ipcSocketUrl({ protocol: "http:", host: "127.0.0.1:5000" })).toBe("ws://127.0.0.1:5000/ipc?t=abc%2B_-");
    expect(token.ipcSocketUrl({ protocol: "https:", host: "h:1" }, "w")).toBe("wss://h:1/ipc?t=w");
    const base = "http://127.0.0.1:5000/halvo-media/attachment";
    expect(media.mediaSchemeUrl("a b", base)).toBe(base + "/a%20b?t=abc%2B_-");
    expect(media.withPosterPurpose(media.mediaSchemeUrl("x", base))).toBe(base + "/x?t=abc%2B_-&purpose=poster");
    // The window's own scheme is served without a token.
    expect(media.mediaSchemeUrl("x", "halvo-media://localhost/attachment")).toBe("halvo-media://localhost/attachment/x");
  });

  it.each([["", null], ["?t=", null], ["?a=1", null], ["?a=1&t=z", "z"]])("from %j is %j", async (search, want) => {
    const { token } = await loadWith(search);
    expect(token.pageToken()).toBe(want);
    expect(token.withToken("/ipc")).toBe(want ? "/ipc?t=" + want : "/ipc");
  });
});
