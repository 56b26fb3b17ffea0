// @vitest-environment jsdom
// The network view's availability block over a scripted backend: the connection line and the
// sidebar's tile for each status (one state behind both), the LAN-only switch (off and disabled until its policy loads, a failed load counting as
// off, a change shown at once and undone when refused), and the clear-queue dialog (its refusal
// keeps it open with the text, its success closes it and refreshes the status).
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type Reply, useTransport } from "../api/transport";
import type { AppStatus } from "../app/types";
import { connectionKey, connectionState, ownPresence, ownPresenceKey } from "../screens/main/ownPresence";
import { NetworkOverview } from "../screens/settings/NetworkOverview";
import { documentRoot, type DocumentRoot } from "./dom_harness";
import { ok, until } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const refused = (code: string): Reply => ({ ok: false, error: { code, message: code } }) as Reply;

let page: DocumentRoot;
let sent: [string, unknown][];
let replies: Record<string, Reply | (() => Promise<Reply>)>;
let refreshes: number;

const lanSwitch = () => page.host.querySelector<HTMLInputElement>("input[role=switch]")!;
const button = (label: string) => [...page.host.querySelectorAll("button")].find((b) => b.textContent?.trim() === label) as HTMLButtonElement;
const line = () => page.host.querySelector("[data-testid=network-connection-line]")!.textContent;

beforeEach(() => {
  sent = [];
  refreshes = 0;
  replies = { get_connect_policy: ok("standard") };
  useTransport({
    call: (cmd, args) => {
      sent.push([cmd, args]);
      const reply = replies[cmd];
      if (typeof reply === "function") return reply();
      return Promise.resolve(reply ?? ok(null));
    },
    reconnect: async () => {},
    insideShell: false,
  });
  page = documentRoot();
});
afterEach(() => page.remove());

const running: AppStatus = { initialized: true, locked: false, p2p_node_status: "running" };

async function mount(status: AppStatus) {
  const connection = connectionState(status, (status.connected_peers ?? 0) > 0, false);
  await page.render(createElement(NetworkOverview, { status, connection, onStatusChanged: () => void refreshes++ }));
}

// The one state behind both the sidebar's tile and this line, so the two say the same.
describe("the connection line and the profile tile", () => {
  const lan = { ...running, connect_policy: "lan_only" };
  // [case, status, held connected, wait run out, the line's key, the tile's key]
  it.each<[string, AppStatus | null, boolean, boolean, string, string]>([
    ["the node stopped", { ...lan, p2p_node_status: "stopped" }, true, false, "network.connOffline", "presence.offline"],
    ["no status yet", null, false, false, "network.connOffline", "presence.offline"],
    ["LAN only wins over the reachability", { ...lan, reachability_status: "public" }, true, false, "network.connLanOnly", "network.connLanOnly"],
    ["LAN only before any peer", lan, false, false, "network.connLanOnly", "network.connLanOnly"],
    ["reachable from outside", { ...running, reachability_status: "public" }, true, false, "network.connDirect", "presence.online"],
    ["behind a relay", { ...running, reachability_status: "private", active_relay_reservations: 2 }, true, false, "network.connRelay", "presence.online"],
    ["peers without a relay", { ...running, reachability_status: "private", connected_peers: 1 }, true, false, "network.connDirect", "presence.online"],
    ["nothing reached yet", { ...running, reachability_status: "private" }, false, false, "network.connConnecting", "presence.connecting"],
    ["nothing reached after the wait", { ...running, reachability_status: "private" }, false, true, "network.connLanOnly", "network.connLanOnly"],
  ])("%s", (_what, status, connected, settled, line, tile) => {
    const state = connectionState(status, connected, settled);
    expect([connectionKey(state), ownPresenceKey(ownPresence(state))]).toEqual([line, tile]);
  });
});

describe("the LAN-only switch", () => {
  it("waits for the policy, then switches at once and asks the backend", async () => {
    let release: (reply: Reply) => void = () => {};
    replies.get_connect_policy = () => new Promise<Reply>((resolve) => (release = resolve));
    await mount({ ...running, connect_policy: "lan_only" });
    expect(lanSwitch().disabled).toBe(true);
    expect(lanSwitch().checked).toBe(false);
    await act(async () => release(ok("lan_only")));
    expect(lanSwitch().disabled).toBe(false);
    expect(lanSwitch().checked).toBe(true);
    expect(line()).toBe("Connection: Local network only");
    await act(async () => lanSwitch().click());
    expect(lanSwitch().checked).toBe(false);
    expect(sent.filter(([c]) => c === "set_connect_policy").map(([, a]) => a)).toEqual([{ policy: "standard" }]);
    expect(refreshes).toBe(1);
  });

  it("counts a failed load as off and undoes a refused change", async () => {
    replies.get_connect_policy = refused("internal");
    replies.set_connect_policy = refused("internal");
    await mount(running);
    await until("the policy", () => !lanSwitch().disabled);
    expect(lanSwitch().checked).toBe(false);
    await act(async () => lanSwitch().click());
    await until("the refusal", () => sent.some(([c]) => c === "set_connect_policy"));
    expect(lanSwitch().checked).toBe(false);
  });
});

describe("the stuck messages", () => {
  it("are not mentioned while nothing waits", async () => {
    await mount({ ...running, pending_outbox_count: 0 });
    expect(page.host.querySelector("[data-testid=network-clear-stuck]")).toBeNull();
  });

  it("are cleared through a dialog that a refusal keeps open", async () => {
    replies.clear_outbox = refused("internal");
    await mount({ ...running, pending_outbox_count: 3 });
    expect(page.host.textContent).toContain("Waiting to be sent: 3");
    await act(async () => page.host.querySelector<HTMLButtonElement>("[data-testid=network-clear-stuck]")!.click());
    await act(async () => button("Clear queue").click());
    expect(page.host.querySelector("[data-testid=clear-outbox-modal]")?.textContent).toContain("Could not clear the queue");
    expect(refreshes).toBe(0);
    replies.clear_outbox = ok(null);
    await act(async () => button("Clear queue").click());
    expect(page.host.querySelector("[data-testid=clear-outbox-modal]")).toBeNull();
    expect(refreshes).toBe(1);
  });
});
