// @vitest-environment jsdom
// The own connection state of the profile tile over fake timers: a running node that reaches
// nobody says "Connecting…" only for a while and then settles on what is the case, and a
// connection or a stopped node changes it at once.
import { createElement } from "react";
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useT } from "../app/LocaleProvider";
import type { AppStatus } from "../app/types";
import { CONNECTING_SETTLE_MS, ownPresence, ownPresenceKey, useConnectionState } from "../screens/main/ownPresence";
import { documentRoot, type DocumentRoot } from "./dom_harness";

let page: DocumentRoot;

function Tile(props: { connected: boolean; running: boolean }) {
  const t = useT();
  const status: AppStatus = { initialized: true, locked: false, p2p_node_status: props.running ? "running" : "stopped" };
  const presence = ownPresence(useConnectionState(status, props.connected));
  return createElement("span", { className: "presence-dot " + presence }, t(ownPresenceKey(presence)));
}
const show = (connected: boolean, running: boolean) => page.render(createElement(Tile, { connected, running }));
const shown = () => [page.host.textContent, page.host.querySelector("span")!.className];
const wait = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  page = documentRoot();
});
afterEach(() => {
  page.remove();
  vi.useRealTimers();
});

describe("the own connection state", () => {
  it("settles from Connecting… on Local network only when no peer is reached", async () => {
    await show(false, true);
    expect(shown()).toEqual(["Connecting…", "presence-dot connecting"]);
    await wait(CONNECTING_SETTLE_MS - 1);
    expect(shown()[0]).toBe("Connecting…");
    await wait(1);
    expect(shown()).toEqual(["Local network only", "presence-dot lan"]);
    // And stays there, however long nothing changes.
    await wait(CONNECTING_SETTLE_MS * 30);
    expect(shown()[0]).toBe("Local network only");
  });

  // [case, the states before (each held long enough to settle), the last state, its text at once]
  it.each<[string, [boolean, boolean][], [boolean, boolean], string]>([
    ["a connection after settling is online at once", [[false, true]], [true, true], "Online"],
    ["losing every connection waits again before settling", [[true, true]], [false, true], "Connecting…"],
    ["a stopped node is offline at once", [[false, true]], [false, false], "Offline"],
    ["a node that starts again waits again", [[false, true], [false, false]], [false, true], "Connecting…"],
  ])("%s", async (_what, before, [connected, running], text) => {
    for (const [c, r] of before) {
      await show(c, r);
      await wait(CONNECTING_SETTLE_MS);
    }
    await show(connected, running);
    expect(shown()[0]).toBe(text);
  });
});
