// @vitest-environment jsdom
// The network view's availability block over a scripted backend: the connection line for each
// status, the LAN-only switch (off and disabled until its policy loads, a failed load counting as
// off, a change shown at once and undone when refused), and the clear-queue dialog (its refusal
// keeps it open with the text, its success closes it and refreshes the status).
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type Reply, useTransport } from "../api/transport";
import type { AppStatus } from "../app/types";
import { connectionKey, NetworkOverview } from "../screens/settings/NetworkOverview";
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
  await page.render(createElement(NetworkOverview, { status, onStatusChanged: () => void refreshes++ }));
}

describe("the connection line", () => {
  it.each<[string, AppStatus | null, boolean | null, string]>([
    ["the node stopped", { ...running, p2p_node_status: "stopped" }, true, "network.connOffline"],
    ["no status yet", null, null, "network.connOffline"],
    ["LAN only wins over the reachability", { ...running, reachability_status: "public" }, true, "network.connLanOnly"],
    ["reachable from outside", { ...running, reachability_status: "public" }, false, "network.connDirect"],
    ["behind a relay", { ...running, reachability_status: "private", active_relay_reservations: 2 }, false, "network.connRelay"],
    ["neither yet", { ...running, reachability_status: "private", active_relay_reservations: 0 }, null, "network.connConnecting"],
  ])("%s", (_what, status, lanOnly, key) => {
    expect(connectionKey(status, lanOnly)).toBe(key);
  });
});

describe("the LAN-only switch", () => {
  it("waits for the policy, then switches at once and asks the backend", async () => {
    let release: (reply: Reply) => void = () => {};
    replies.get_connect_policy = () => new Promise<Reply>((resolve) => (release = resolve));
    await mount(running);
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
